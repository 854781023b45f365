// Frames our own accept side never sends, from a hand-written TLS WebSocket
// peer (wss_raw_peer.h), and how the client answers them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/poll.h"
#include "transport/tcp.h"
#include "transport/wss/stream_core.h"
#include "transport/wss/websocket.h"
#include "wss_raw_peer.h"

namespace vonra::transport::wss {
namespace {

using testing::Frame;
using testing::kOpBinary;
using testing::kOpClose;
using testing::kOpPing;
using testing::kOpPong;
using testing::Material;
using testing::RawFrame;
using testing::RawPeer;
using testing::ServerFrame;

const std::string kProtocolError("\x03\xea", 2);

// Everything the client reads until reading fails, and the failure.
std::pair<std::string, std::string> readToEnd(WebSocket& ws) {
  std::string data;
  char buf[16];
  for (;;) {
    auto n = ws.Read(buf);
    if (!n) return {data, n.error().Message()};
    data.append(buf, *n);
  }
}

// The client's next frame off a plain socket, unmasked (the client sends
// only short frames here).
std::optional<RawFrame> nextPlainFrame(SocketStream& socket) {
  auto take = [&](std::size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      auto r = socket.Read(std::span<char>(out.data() + got, n - got));
      if (!r) return std::nullopt;
      got += *r;
    }
    return out;
  };
  auto head = take(2);
  if (!head) return std::nullopt;
  const std::size_t size = static_cast<std::uint8_t>((*head)[1]) & 0x7f;
  auto mask = take(4);
  auto payload = take(size);
  if (!mask || !payload || size >= 126) return std::nullopt;
  for (std::size_t i = 0; i < size; ++i)
    (*payload)[i] = static_cast<char>((*payload)[i] ^ (*mask)[i & 3]);
  return RawFrame{.fin = ((*head)[0] & 0x80) != 0,
                  .opcode = static_cast<std::uint8_t>((*head)[0] & 0x0f),
                  .payload = *payload};
}

TEST(WSSRawFrames, CloseWithABadStatusIsRefusedAndItsReasonIsQuoted) {
  struct Case {
    std::string name;
    std::string payload;  // of the peer's close
    std::string error;    // the client's read error
    std::string reply;    // the status of the client's close
  };
  const std::string refused = "websocket read: bad close frame";
  const std::string protocol_error("\x03\xea", 2);
  const Case cases[] = {
      {"half a status", "\x03", refused, protocol_error},
      {"1005, which only stands for none", "\x03\xed", refused, protocol_error},
      {"999, below the range", "\x03\xe7", refused, protocol_error},
      {"2999, unassigned", "\x0b\xb7", refused, protocol_error},
      {"a reason that breaks the line", "\x03\xf3problem\nFAKE LOG LINE",
       R"(websocket closed by the peer with status 1011 ("problem\nFAKE LOG LINE"))", "\x03\xf3"},
      {"an application's status", "\x0f\xa0", "websocket closed by the peer with status 4000",
       "\x0f\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Material m;
    auto [client, peer] = RawPeer::Connect(m);
    ASSERT_TRUE(client && peer);
    ASSERT_TRUE(peer->Send(ServerFrame(kOpClose, c.payload)));
    char buf[16];
    auto r = client->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    auto reply = peer->Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, kOpClose);
    EXPECT_EQ(reply->payload, c.reply);
  }
}

TEST(WSSRawFrames, FramesTheProtocolForbidsFailTheConnection) {
  struct Case {
    std::string name;
    std::string frames;  // what the peer sends
    std::string data;    // what the client reads before the failure
    std::string error;   // the client's read error
    std::string reply;   // the status of the client's close
  };
  const std::string misplaced = "websocket read: new message inside a fragmented one";
  const std::string bad_control = "websocket read: bad control frame";
  const Case cases[] = {
      {"a masked frame from the server", Frame(0x82, "data", "\x11\x22\x33\x44"), "",
       "websocket read: masked frame from the server", kProtocolError},
      {"a continuation without a message", Frame(0x80, "data"), "",
       "websocket read: continuation frame outside a message", kProtocolError},
      {"a continuation after the last fragment",
       Frame(0x02, "ab") + Frame(0x80, "cd") + Frame(0x80, "ef"), "abcd",
       "websocket read: continuation frame outside a message", kProtocolError},
      {"a binary message inside a fragmented one", Frame(0x02, "ab") + Frame(0x82, "cd"), "ab",
       misplaced, kProtocolError},
      {"a text message inside a fragmented one", Frame(0x02, "ab") + Frame(0x81, "cd"), "ab",
       misplaced, kProtocolError},
      {"a reserved bit", Frame(0xc2, "data"), "", "websocket read: reserved bits set",
       kProtocolError},
      {"an unknown data opcode", Frame(0x83, "data"), "", "websocket read: unknown opcode",
       kProtocolError},
      {"an unknown control opcode", Frame(0x8b, "x"), "", "websocket read: unknown control frame",
       kProtocolError},
      {"a fragmented ping", Frame(0x09, "x"), "", bad_control, kProtocolError},
      {"a ping of 126 bytes", Frame(0x89, std::string(126, 'p')), "", bad_control, kProtocolError},
      {"a length with its top bit set", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), "",
       "websocket read: bad frame length", kProtocolError},
      {"a close reason that is not UTF-8", ServerFrame(kOpClose, "\x03\xe8ok\xff"), "",
       "websocket read: close reason not UTF-8", std::string("\x03\xef", 2)},
      {"a text message", ServerFrame(1, "text"), "",
       "failed to read: unexpected text message (closed with status 1003)",
       std::string("\x03\xeb", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Material m;
    auto [client, peer] = RawPeer::Connect(m);
    ASSERT_TRUE(client && peer);
    ASSERT_TRUE(peer->Send(c.frames));
    const auto [data, error] = readToEnd(*client);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(error, c.error);
    auto reply = peer->Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, kOpClose);
    EXPECT_EQ(reply->payload, c.reply);
  }
}

TEST(WSSRawFrames, FragmentsWithControlFramesBetweenThemAreOneStream) {
  Material m;
  auto [client, peer] = RawPeer::Connect(m);
  ASSERT_TRUE(client && peer);
  ASSERT_TRUE(peer->Send(Frame(0x02, "ab") + ServerFrame(kOpPing, "p") + Frame(0x00, "cd") +
                         ServerFrame(kOpPong, "") + Frame(0x80, "ef") +
                         ServerFrame(kOpBinary, "gh") + ServerFrame(kOpClose, "\x03\xe8")));
  const auto [data, error] = readToEnd(*client);
  EXPECT_EQ(data, "abcdefgh");
  EXPECT_EQ(error, "EOF");
  auto pong = peer->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kOpPong);
  EXPECT_EQ(pong->payload, "p");
}

TEST(WSSRawFrames, ARefusedFramesPayloadIsSkippedSoTheClosingHandshakeCompletes) {
  // Read as frames, this payload starts a message longer than anything that
  // follows: the peer's close behind it would vanish into it.
  const std::string swallower =
      std::string("\x82\x7f\0\0\0\x01\0\0\0\0", 10) + std::string(20, 'x');
  struct Case {
    std::string name;
    std::string frame;
  };
  const Case cases[] = {
      {"reserved bits", Frame(0xc2, swallower)},
      {"masked by the server", Frame(0x82, swallower, "\x01\x02\x03\x04")},
      {"a continuation without a message", Frame(0x80, swallower)},
      {"an unknown opcode", Frame(0x83, swallower)},
      {"a ping over 125 bytes", Frame(0x89, swallower + std::string(100, 'x'))},
      {"a text message", ServerFrame(1, swallower)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = SocketPair();
    ASSERT_TRUE(pair);
    auto& [ours, peer] = *pair;
    // Frames as they are, without TLS: the reader is the same.
    auto core = detail::StreamCore::NewPlain(ours, true);
    // Far beyond the test's patience: only the peer's close ends Close.
    core->SetCloseTimeout(std::chrono::hours(1));
    ASSERT_TRUE(peer->Write(c.frame));
    char buf[64];
    ASSERT_FALSE(core->Read(buf));
    auto close = nextPlainFrame(*peer);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kOpClose);
    ASSERT_TRUE(peer->Write(ServerFrame(kOpClose, close->payload)));

    std::atomic<bool> closed{false};
    std::thread closer([&] {
      (void)core->Close(kStatusNormalClosure, "");
      closed = true;
    });
    const bool completed = support::Eventually([&] { return closed.load(); });
    if (!completed) core->Abort(Error("the test gives up"));
    closer.join();
    EXPECT_TRUE(completed) << "Close still waits for the peer's close";
  }
}

TEST(WSSRawFrames, ACloseNeverCarriesAStatusOnlyMeantLocally) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string reason;
    std::string sent;  // the close's payload
  };
  const std::string long_reason = std::string(122, 'r') + "\xc3\xa9";  // "é" across byte 123
  const Case cases[] = {
      {"1005, no status", 1005, "why", ""},
      {"1006, dropped", 1006, "why", ""},
      {"1015, TLS failed", 1015, "", ""},
      {"an application's status", 4001, "why", "\x0f\xa1why"},
      {"a reason cut at a character's start", 1000, long_reason,
       "\x03\xe8" + std::string(122, 'r')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Material m;
    auto [client, peer] = RawPeer::Connect(m);
    ASSERT_TRUE(client && peer);
    std::thread closer(
        [&, &client = client] { (void)client->CloseWithStatus(c.status, c.reason); });
    auto close = peer->Next();
    peer->Abort();
    closer.join();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kOpClose);
    EXPECT_EQ(close->payload, c.sent);
  }
}

}  // namespace
}  // namespace vonra::transport::wss
