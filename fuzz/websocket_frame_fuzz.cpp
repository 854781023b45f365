// The WebSocket frame reader fed the fuzzer's input as what the peer sent,
// and what it sends back checked.
//
// The core is made without TLS (StreamCore::NewPlain): the input is the
// plaintext the reader would get out of TLS, handed out a few bytes a read by
// a socket in memory that reports the end of the stream once the input is
// used up. Everything from the frame headers on is the product's code:
// headers cut across reads, unmasking across reads, fragments with control
// frames between them, pongs, the close handshake, the errors that end
// reading. A small model of the protocol, of the harness's own, predicts from
// the input:
//   - the bytes Read gives: the unmasked payloads of the data frames, in
//     order, up to where reading ends;
//   - how reading ends: end of stream after a close with status 1000 or
//     1001; an error for another close, a text message, a protocol error or
//     input cut short (never a hang: the input ends);
//   - what the core writes back: a pong with each ping's payload, then at
//     most one close — the peer's status echoed, 1002 for a protocol error
//     (a frame masked by the wrong side, a fragment out of order, reserved
//     bits, an unknown opcode, a bad control frame or close status), 1007
//     for a close reason that is not UTF-8, 1003 for text — as well-formed
//     frames, masked when the core is the client;
//   - that no answer is left waiting when Read returns (nobody else writes);
//   - that the error is one line of printable text (it may be logged).
// The first byte chooses the side, the socket's read size, the reader's
// buffer size, and whether Close is called after the first data: Close then
// sends our close and reads on for the peer's itself, keeping the data it
// passes for later reads; pings after that point go unanswered.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "transport/tcp.h"
#include "transport/wss/stream_core.h"

namespace vonra::fuzz {
namespace {

using transport::wss::detail::StreamCore;

constexpr std::uint8_t kText = 1;
constexpr std::uint8_t kBinary = 2;
constexpr std::uint8_t kClose = 8;
constexpr std::uint8_t kPing = 9;
constexpr std::uint8_t kPong = 10;

// The peer's side of the connection: its frames are the input, handed out at
// most `chunk` bytes a read; what the core writes is kept.
class MemorySocket final : public transport::SocketStream {
 public:
  MemorySocket(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (aborted_) return Fail(Error("use of closed connection"));
    if (at_ == input_.size()) return Fail(Error(kEOF));
    const std::size_t n = std::min({buf.size(), chunk_, input_.size() - at_});
    std::copy_n(input_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  Result<void> Write(std::string_view data) override {
    if (aborted_) return Fail(Error("use of closed connection"));
    std::lock_guard lock(mu_);
    written_.append(data);
    return Ok();
  }
  Result<void> Close() override { return Ok(); }
  void Abort() override { aborted_ = true; }
  Result<transport::TCPAddr> LocalAddr() const override { return Fail(Error("in memory")); }
  Result<transport::TCPAddr> RemoteAddr() const override { return Fail(Error("in memory")); }

  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  const std::string input_;
  const std::size_t chunk_;
  std::size_t at_ = 0;  // the reading task's alone
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::string written_;
};

struct Frame {
  std::uint8_t opcode;
  std::string payload;
};

bool validCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

enum class End { kEOF, kText, kError };

// What the model expects of the whole conversation.
struct Expected {
  std::string data;
  End end = End::kError;
  std::string error;             // for kError
  std::vector<Frame> sent;       // pongs, then the close reply if any
  std::size_t pongs_before = 0;  // pongs answered before the first data byte
  bool data_seen = false;        // a data frame with payload comes before the end
};

// Reads the input as the peer's frames, as RFC 6455 has them, for the side
// `client` says: the peer masks exactly when the core is the server, and
// fragments follow each other in order.
Expected model(std::string_view in, bool client) {
  Expected want;
  std::size_t pongs = 0;
  bool in_message = false;
  auto refuse = [&](std::string_view why, std::string_view status) {
    want.error = "websocket read: " + std::string(why);
    want.sent.push_back({kClose, std::string(status)});
    return want;
  };
  auto protocolError = [&](std::string_view why) {
    return refuse(why, std::string("\x03\xea", 2));
  };
  auto cut = [&] {
    want.error = "websocket read: unexpected EOF";
    return want;
  };
  for (;;) {
    if (in.size() < 2) return cut();
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    const auto b1 = static_cast<std::uint8_t>(in[1]);
    const std::uint8_t opcode = b0 & 0x0f;
    const std::size_t len7 = b1 & 0x7f;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t mask_at = 2 + extra;
    const std::size_t header = mask_at + ((b1 & 0x80) != 0 ? 4 : 0);
    if (in.size() < header) return cut();
    std::uint64_t size = len7;
    if (extra > 0) {
      size = 0;
      for (std::size_t i = 0; i < extra; ++i)
        size = (size << 8) | static_cast<std::uint8_t>(in[2 + i]);
    }
    const std::string mask = header > mask_at ? std::string(in.substr(mask_at, 4)) : "";
    in.remove_prefix(header);
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size, in.size()));
    std::string payload(in.substr(0, have));
    in.remove_prefix(have);
    for (std::size_t i = 0; !mask.empty() && i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);

    if ((b0 & 0x70) != 0) return protocolError("reserved bits set");
    if (!mask.empty() == client) {
      return protocolError(client ? "masked frame from the server"
                                  : "unmasked frame from the client");
    }
    if ((size >> 63) != 0) return protocolError("bad frame length");
    if ((opcode & 0x08) != 0) {
      if ((b0 & 0x80) == 0 || size > 125) return protocolError("bad control frame");
      if (opcode != kPing && opcode != kClose && opcode != kPong) {
        return protocolError("unknown control frame");
      }
      if (have < size) return cut();
      if (opcode == kPing) {
        want.sent.push_back({kPong, payload});
        ++pongs;
      } else if (opcode == kClose) {
        if (payload.size() == 1) return protocolError("bad close frame");
        std::uint16_t code = 1005;
        if (payload.size() >= 2) {
          code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                            static_cast<std::uint8_t>(payload[1]));
          if (!validCloseCode(code)) return protocolError("bad close frame");
          if (!IsUTF8(payload.substr(2))) {
            return refuse("close reason not UTF-8", std::string("\x03\xef", 2));
          }
        }
        want.sent.push_back({kClose, payload.substr(0, 2)});
        if (code == 1000 || code == 1001) {
          want.end = End::kEOF;
        } else {
          want.error = "websocket closed by the peer with status " + std::to_string(code);
          if (payload.size() > 2) want.error += " (" + QuoteUnprintable(payload.substr(2)) + ")";
        }
        return want;
      }
      continue;
    }
    if (opcode == 0) {
      if (!in_message) return protocolError("continuation frame outside a message");
    } else if (opcode == kText || opcode == kBinary) {
      if (in_message) return protocolError("new message inside a fragmented one");
    } else {
      return protocolError("unknown opcode");
    }
    in_message = (b0 & 0x80) == 0;
    if (opcode == kText) {
      want.end = End::kText;
      want.sent.push_back({kClose, std::string("\x03\xeb", 2)});
      return want;
    }
    if (!payload.empty() && !want.data_seen) {
      want.data_seen = true;
      want.pongs_before = pongs;
    }
    want.data += payload;
    if (have < size) return cut();
  }
}

// The frames the core wrote, checked for form: FIN, no reserved bits, a
// control opcode, the shortest length form, masked exactly when the core is
// the client, a payload a control frame may carry.
std::vector<Frame> sentFrames(std::string_view out, bool client) {
  std::vector<Frame> frames;
  while (!out.empty()) {
    Require(out.size() >= 2, "a whole frame header is written");
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    Require((b0 & 0xf0) == 0x80, "a written frame is final, without reserved bits");
    const std::size_t size = b1 & 0x7f;
    Require(size <= 125, "a control frame carries at most 125 bytes");
    Require(((b1 & 0x80) != 0) == client, "the client masks its frames and the server does not");
    const std::size_t header = client ? 6 : 2;
    Require(out.size() >= header + size, "a whole frame is written");
    Frame f{static_cast<std::uint8_t>(b0 & 0x0f), std::string(out.substr(header, size))};
    for (std::size_t i = 0; client && i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ out[2 + (i & 3)]);
    Require(f.opcode == kPong || f.opcode == kClose, "only pongs and closes are answers");
    if (f.opcode == kClose) {
      Require(f.payload.size() != 1, "a close carries a whole status or none");
      if (f.payload.size() >= 2) {
        const auto code =
            static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                       static_cast<std::uint8_t>(f.payload[1]));
        Require(validCloseCode(code), "a close carries a status an endpoint may send");
      }
    }
    frames.push_back(std::move(f));
    out.remove_prefix(header + size);
  }
  return frames;
}

bool oneLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

}  // namespace
}  // namespace vonra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  using fuzz::Require;
  if (size == 0) return 0;
  static constexpr std::size_t kChunks[] = {1, 2, 13, 4096};
  static constexpr std::size_t kBuffers[] = {1, 7, 100, 65536};
  const bool client = (data[0] & 1) != 0;
  const std::size_t chunk = kChunks[(data[0] >> 1) & 3];
  const std::size_t buffer = kBuffers[(data[0] >> 3) & 3];
  const bool close_early = (data[0] & 0x20) != 0;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);

  auto socket = std::make_shared<fuzz::MemorySocket>(input, chunk);
  auto core = fuzz::StreamCore::NewPlain(socket, client);
  const fuzz::Expected want = fuzz::model(input, client);

  std::string got;
  std::vector<char> buf(buffer);
  bool closed = false;
  std::optional<Error> end;
  for (;;) {
    auto n = core->Read(buf);
    Require(core->PendingReplyBytes() == 0, "answers are sent before Read returns");
    if (!n) {
      end = n.error();
      break;
    }
    Require(*n > 0 && *n <= buf.size(), "Read gives at least a byte, within the buffer");
    got.append(buf.data(), *n);
    if (close_early && !closed) {
      closed = true;
      Require(core->Close(1000, "").has_value(), "Close succeeds");
    }
  }
  auto again = core->Read(buf);
  Require(!again && again.error().Message() == end->Message(), "reading stays ended");

  Require(got == want.data, "Read gives the data frames' unmasked payloads");
  switch (want.end) {
    case fuzz::End::kEOF:
      Require(end->Is(kEOF), "a close with 1000 or 1001 is the end of the stream");
      break;
    case fuzz::End::kText:
      Require(end->Is(transport::wss::kTextMessage), "a text message ends reading");
      break;
    case fuzz::End::kError:
      Require(!end->Is(kEOF) && end->Message() == want.error,
              "reading ends with the predicted error");
      break;
  }
  Require(fuzz::oneLine(end->Message()), "the error is one line of printable text");

  std::vector<fuzz::Frame> expected = want.sent;
  if (closed) {
    // Close came after the first data: the pings before it were answered,
    // then our close went out, and nothing after it.
    expected.resize(want.pongs_before);
    expected.push_back({fuzz::kClose, std::string("\x03\xe8", 2)});
  }
  const std::vector<fuzz::Frame> sent = fuzz::sentFrames(socket->Written(), client);
  Require(sent.size() == expected.size(), "the answers are the predicted frames");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Require(sent[i].opcode == expected[i].opcode && sent[i].payload == expected[i].payload,
            "each answer is the predicted frame");
  }
  return 0;
}
