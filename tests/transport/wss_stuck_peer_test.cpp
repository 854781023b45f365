// A relay that stops reading while it keeps sending: what the client side
// holds for it, when it stops reading in turn, and how the yamux session on
// top ends. The relay is a hand-written TLS WebSocket peer on loopback
// (wss_raw_peer.h), so it can send pings and read nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/output_capture.h"
#include "support/poll.h"
#include "support/stream_data.h"
#include "support/system.h"
#include "transport/wss/websocket.h"
#include "transport/yamux/frame.h"
#include "transport/yamux/session.h"
#include "wss_raw_peer.h"

namespace vonra::transport::wss {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kOpBinary;
using testing::kOpContinuation;
using testing::kOpPing;
using testing::kOpPong;
using testing::Material;
using testing::RawPeer;
using testing::ServerFrame;

// The longest payload a ping may carry: the most one pending answer holds.
constexpr std::size_t kMaxPing = 125;

// A task of the test's own that it can see waiting in the system.
class Task {
 public:
  explicit Task(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          id_ = support::ThisThreadID();
          work();
          done_ = true;
        }) {}
  ~Task() { thread_.join(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Started, not finished, and asleep in the system.
  bool Waits() const { return id_ != 0 && !done_ && support::ThreadWaits(id_); }
  bool Done() const { return done_; }

 private:
  std::atomic<support::ThreadID> id_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Drops both ends when a test leaves, before its tasks are joined.
struct DropAtEnd {
  WebSocket* client;
  RawPeer* peer;
  ~DropAtEnd() {
    client->Abort();
    peer->Abort();
  }
};

// A client that writes until the socket holds no more (the peer reads
// nothing), and reads. `limit`: how much it writes at most.
struct StuckClient {
  StuckClient(std::shared_ptr<WebSocket> client, std::size_t limit)
      : ws(std::move(client)),
        writer([this, limit] {
          const std::string chunk = support::Pattern(kChunk);
          for (std::size_t sent = 0; sent < limit && ws->Write(chunk); sent += kChunk) {
          }
        }),
        reader([this] {
          char buf[4096];
          while (ws->Read(buf)) {
          }
        }) {}
  ~StuckClient() { ws->Abort(); }

  static constexpr std::size_t kChunk = 256 * 1024;
  std::shared_ptr<WebSocket> ws;
  Task writer;
  Task reader;
};

std::string Pings(int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += ServerFrame(kOpPing, std::string(size, static_cast<char>('a' + i % 26)));
  return out;
}

TEST(WSSStuckPeer, PingFloodWhileAWriteIsStuckHoldsOneAnswerAndStopsReading) {
  Material m;
  auto [client, peer] = RawPeer::Connect(m);
  ASSERT_TRUE(client && peer);
  StuckClient stuck(client, SIZE_MAX);
  ASSERT_TRUE(support::Eventually([&] { return stuck.writer.Waits(); }));

  // Far more pings than the buffers on the way hold: a client that kept
  // reading would take them all.
  constexpr std::size_t kFlood = 64u << 20;
  const std::string pings = Pings(512, kMaxPing);
  Task flood([&, peer = peer.get()] {
    for (std::size_t sent = 0; sent < kFlood && peer->Send(pings); sent += pings.size()) {
    }
  });
  DropAtEnd drop{client.get(), peer.get()};
  std::size_t most = 0;
  EXPECT_TRUE(support::Eventually([&] {
    most = std::max(most, client->PendingReplyBytes());
    return flood.Done() ||
           (flood.Waits() && stuck.reader.Waits() && client->PendingReplyBytes() > 0);
  }));
  EXPECT_LE(most, kMaxPing) << "answers pile up";
  EXPECT_FALSE(flood.Done()) << "the client read the whole flood";
}

TEST(WSSStuckPeer, PingsWhileAWriteIsStuckAreAnsweredOnceWithTheLatestPayload) {
  Material m;
  auto [client, peer] = RawPeer::Connect(m);
  ASSERT_TRUE(client && peer);
  constexpr std::size_t kData = 32u << 20;  // more than the way to the peer holds
  StuckClient stuck(client, kData);
  ASSERT_TRUE(support::Eventually([&] { return stuck.writer.Waits(); }));

  // Five pings at once, while the writer holds the write side.
  std::string pings;
  for (int i = 1; i <= 5; ++i)
    pings += ServerFrame(kOpPing, "ping " + std::to_string(i));
  ASSERT_TRUE(peer->Send(pings));
  ASSERT_TRUE(
      support::Eventually([&] { return stuck.reader.Waits() && client->PendingReplyBytes() > 0; }));

  // The peer reads again: all of the data, with the answers among it; then
  // one more ping, answered on its own.
  std::vector<std::string> pongs;
  std::size_t data = 0;
  bool pinged = false;
  while (!pinged || pongs.empty() || pongs.back() != "end") {
    if (data == kData && !pinged) {
      ASSERT_TRUE(peer->Send(ServerFrame(kOpPing, "end")));
      pinged = true;
    }
    auto f = peer->Next();
    ASSERT_TRUE(f) << "connection ended after " << data << " bytes";
    if (f->opcode == kOpPong) {
      pongs.push_back(f->payload);
    } else {
      ASSERT_TRUE(f->opcode == kOpBinary || f->opcode == kOpContinuation) << int{f->opcode};
      data += f->payload.size();
    }
  }
  EXPECT_THAT(pongs, ElementsAre("ping 5", "end"));
  EXPECT_EQ(data, kData);
}

TEST(WSSStuckPeer, WriterThreadStuckOnAPeerThatStopsReadingHoldsLittleUntilTheKeepAliveEndsIt) {
  Material m;
  auto [ws, peer] = RawPeer::Connect(m);
  ASSERT_TRUE(ws && peer);
  yamux::Config config;
  config.connection_write_timeout = 300ms;
  config.keep_alive_interval = 200ms;
  config.ping_timeout = 500ms;
  auto session = yamux::Session::Client(ws, config);
  ASSERT_TRUE(session) << session.error().Message();

  // The peer reads nothing and sends yamux pings, a MiB at a time: the
  // session's writer thread answers them until it is stuck in the socket,
  // with nobody else writing. WebSocket pings come after each MiB. The
  // keep-alive's own ping queues behind the stuck write and goes
  // unanswered.
  std::string yamux_pings;
  for (std::uint32_t i = 0; yamux_pings.size() < (1u << 20); ++i)
    yamux_pings += yamux::EncodeFrame(yamux::FrameType::kPing, yamux::kFlagSYN, 0, i);
  const std::string batch = ServerFrame(kOpBinary, yamux_pings) + Pings(4, kMaxPing);
  Task flood([&, peer = peer.get()] {
    for (int i = 0; i < 64 && peer->Send(batch); ++i) {
    }
  });
  DropAtEnd drop{ws.get(), peer.get()};

  std::size_t most = 0;
  EXPECT_TRUE(support::Eventually([&] {
    most = std::max(most, ws->PendingReplyBytes());
    return (*session)->IsClosed();
  }));
  EXPECT_LE(most, kMaxPing) << "answers pile up";
  ASSERT_TRUE((*session)->Err());
  EXPECT_TRUE((*session)->Err()->Is(yamux::kKeepAliveTimeout)) << (*session)->Err()->Message();
  EXPECT_TRUE((*session)->Done().WaitFor(10s));
}

// A relay that stops reading while the agent answers: the answer's write is
// stuck in the socket, and a second stream's write behind it fails once
// the write time-out has passed; the session stays, and carries on when
// the relay reads again.
TEST(WSSStuckPeer, WriteBehindAStuckOneFailsAloneAndTheSessionCarriesOn) {
  support::LogCapture log;
  Material m;
  auto [ws, peer] = RawPeer::Connect(m);
  ASSERT_TRUE(ws && peer);
  yamux::Config config;
  config.keep_alive = false;
  config.connection_write_timeout = 300ms;
  auto session = yamux::Session::Client(ws, config);
  ASSERT_TRUE(session) << session.error().Message();
  auto stuck = (*session)->OpenStream(Context::Background());
  auto behind = (*session)->OpenStream(Context::Background());
  ASSERT_TRUE(stuck && behind);

  // The yamux frames the peer reads, as they complete.
  std::string pending;
  auto nextFrame = [&]() -> std::optional<std::pair<yamux::Header, std::size_t>> {
    for (;;) {
      if (pending.size() >= yamux::kHeaderSize) {
        const yamux::Header h = yamux::DecodeHeader(pending.data());
        const bool is_data = h.type == static_cast<std::uint8_t>(yamux::FrameType::kData);
        const std::size_t size = yamux::kHeaderSize + (is_data ? h.length : 0);
        if (pending.size() >= size) {
          pending.erase(0, size);
          return std::pair{h, is_data ? std::size_t{h.length} : 0};
        }
      }
      auto f = peer->Next();
      if (!f) return std::nullopt;
      if (f->opcode != kOpBinary && f->opcode != kOpContinuation) return std::nullopt;
      pending += f->payload;
    }
  };

  // The peer grants the stuck stream room for all it will write, so that
  // the write waits for the socket, not for the window; a ping behind the
  // grant tells when the session has it.
  constexpr std::size_t kData = 32u << 20;  // more than the sockets on the way hold
  const std::uint32_t stuck_id = (*stuck)->StreamID();
  const std::uint32_t behind_id = (*behind)->StreamID();
  ASSERT_TRUE(peer->Send(ServerFrame(
      kOpBinary, yamux::EncodeFrame(yamux::FrameType::kWindowUpdate, 0, stuck_id, kData) +
                     yamux::EncodeFrame(yamux::FrameType::kPing, yamux::kFlagSYN, 0, 7))));
  for (;;) {
    auto f = nextFrame();
    ASSERT_TRUE(f);
    if (f->first.type == static_cast<std::uint8_t>(yamux::FrameType::kPing)) break;
  }

  const std::string bulk = support::Pattern(kData);
  Task writer([&, s = *stuck] { EXPECT_TRUE(s->Write(bulk)); });
  DropAtEnd drop{ws.get(), peer.get()};
  ASSERT_TRUE(support::Eventually([&] { return writer.Waits(); }));
  auto w = (*behind)->Write("queued behind");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(yamux::kWriteTimeout)) << w.error().Message();
  EXPECT_FALSE((*session)->IsClosed());
  EXPECT_THAT(log.Text(), HasSubstr("[transport] connection write timeout: a write waited over "
                                    "300ms \u2014 failing it\n"));

  // The peer reads again: all of the stuck stream's data arrives, nothing
  // of the failed write, and then its reset.
  std::size_t data = 0;
  bool reset_seen = false;
  while (!reset_seen) {
    auto f = nextFrame();
    ASSERT_TRUE(f) << "connection ended after " << data << " bytes";
    const auto& [h, size] = *f;
    ASSERT_FALSE(size > 0 && h.stream_id == behind_id) << "the failed write went out";
    if (h.stream_id == stuck_id) data += size;
    if (h.stream_id == behind_id && (h.flags & yamux::kFlagRST)) reset_seen = true;
  }
  ASSERT_TRUE(support::Eventually([&] { return writer.Done(); }));
  EXPECT_EQ(data, kData);
  EXPECT_FALSE((*session)->IsClosed());
  auto next = (*session)->OpenStream(Context::Background());
  EXPECT_TRUE(next) << next.error().Message();
}

}  // namespace
}  // namespace vonra::transport::wss
