// Reading: frames taken apart on the reading task, data frames decrypted
// (large payloads straight into the reader's buffer) and unmasked, control
// frames acted on.
#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "transport/wss/stream_core.h"

namespace vonra::transport::wss::detail {
namespace {

bool cleanClose(std::uint16_t code) {
  return code == kStatusNormalClosure || code == kStatusGoingAway;
}

constexpr std::uint16_t kStatusProtocolError = 1002;
constexpr std::uint16_t kStatusInvalidData = 1007;

// A close frame's body holding just `status`.
std::string statusBody(std::uint16_t status) {
  return {static_cast<char>(status >> 8), static_cast<char>(status & 0xff)};
}

}  // namespace

Result<void> StreamCore::ensure(std::size_t n) {
  while (iend_ - ipos_ < n) {
    if (ipos_ == iend_) {
      ipos_ = iend_ = 0;
    } else if (in_.size() - iend_ < n) {
      std::memmove(in_.data(), in_.data() + ipos_, iend_ - ipos_);
      iend_ -= ipos_;
      ipos_ = 0;
    }
    auto got = tlsRead(in_.data() + iend_, in_.size() - iend_);
    if (!got) return Fail(got.error());
    iend_ += *got;
  }
  return Ok();
}

void StreamCore::unmask(char* data, std::size_t n) {
  if (!frame_masked_) return;
  maskCopy(data, data, n, frame_mask_, frame_mask_at_);
  frame_mask_at_ += n;
}

Result<void> StreamCore::nextFrame() {
  if (auto r = ensure(2); !r) return r;
  const auto b0 = static_cast<std::uint8_t>(in_.data()[ipos_]);
  const auto b1 = static_cast<std::uint8_t>(in_.data()[ipos_ + 1]);
  const bool fin = (b0 & 0x80) != 0;
  const auto opcode = static_cast<Opcode>(b0 & 0x0f);
  const bool masked = (b1 & 0x80) != 0;
  std::size_t header = 2 + (masked ? 4 : 0);
  const std::uint8_t len7 = b1 & 0x7f;
  header += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (auto r = ensure(header); !r) return r;
  std::uint64_t size = len7;
  const char* at = in_.data() + ipos_ + 2;
  if (len7 >= 126) {
    size = 0;
    for (int i = 0, n = len7 == 126 ? 2 : 8; i < n; ++i)
      size = (size << 8) | static_cast<std::uint8_t>(*at++);
  }
  if (masked) std::memcpy(frame_mask_, at, 4);
  frame_masked_ = masked;
  frame_mask_at_ = 0;
  ipos_ += header;

  // What RFC 6455 forbids fails the connection with 1002. Nothing of the
  // frame is used, and its payload is skipped rather than read as frames,
  // so that the peer's answer to our close is still found behind it.
  if ((b0 & 0x70) != 0) return refuseFrame("reserved bits set", kStatusProtocolError, size);
  // A server never masks, a client always does.
  if (masked == client_) {
    return refuseFrame(client_ ? "masked frame from the server" : "unmasked frame from the client",
                       kStatusProtocolError, size);
  }
  if ((size >> 63) != 0) return refuseFrame("bad frame length", kStatusProtocolError, size);
  if ((opcode & 0x08) != 0) {
    if (!fin || size > 125) return refuseFrame("bad control frame", kStatusProtocolError, size);
    if (opcode != kClose && opcode != kPing && opcode != kPong) {
      return refuseFrame("unknown control frame", kStatusProtocolError, size);
    }
    if (auto r = ensure(size); !r) return r;
    std::string payload(in_.data() + ipos_, size);
    ipos_ += size;
    unmask(payload.data(), payload.size());
    if (opcode == kClose) {
      onPeerClose(payload);
    } else if (opcode == kPing) {
      queuePong(std::move(payload));
    }
    return Ok();
  }
  // Fragments: a continuation belongs to a message begun and not finished,
  // and a new message waits until the last fragment of the one before.
  if (opcode == kContinuation) {
    if (!in_message_) {
      return refuseFrame("continuation frame outside a message", kStatusProtocolError, size);
    }
  } else if (opcode == kText || opcode == kBinary) {
    if (in_message_) {
      return refuseFrame("new message inside a fragmented one", kStatusProtocolError, size);
    }
  } else {
    return refuseFrame("unknown opcode", kStatusProtocolError, size);
  }
  in_message_ = !fin;
  if (opcode == kText) {
    onTextMessage();
    frame_left_ = size;
    refused_ = true;
    return Ok();
  }
  frame_left_ = size;
  return Ok();
}

Result<void> StreamCore::refuseFrame(std::string_view why, std::uint16_t status,
                                     std::uint64_t size) {
  frame_left_ = size;
  refused_ = true;
  std::lock_guard lock(mu_);
  if (!read_end_) read_end_ = Errorf("websocket read: {}", why);
  queueCloseLocked(statusBody(status));
  cv_.notify_all();
  return Ok();
}

void StreamCore::onPeerClose(std::string_view payload) {
  std::uint16_t code = 1005;  // no status in the frame
  std::string_view reason;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
    reason = payload.substr(2);
  }
  // Half a status, or one no endpoint may send, is a protocol error, and a
  // reason that is not UTF-8 invalid data: neither is echoed back.
  std::uint16_t refusal = 0;
  if (payload.size() == 1 || (payload.size() >= 2 && !sendableCloseStatus(code))) {
    refusal = kStatusProtocolError;
  } else if (!IsUTF8(reason)) {
    refusal = kStatusInvalidData;
  }
  std::lock_guard lock(mu_);
  close_received_ = true;
  if (!read_end_) {
    if (refusal == kStatusProtocolError) {
      read_end_ = Error("websocket read: bad close frame");
    } else if (refusal == kStatusInvalidData) {
      read_end_ = Error("websocket read: close reason not UTF-8");
    } else if (cleanClose(code)) {
      read_end_ = Error(kEOF);
    } else {
      // The reason is the peer's text and may end up in a log line.
      std::string text = fmt::format("websocket closed by the peer with status {}", code);
      if (!reason.empty()) text += fmt::format(" ({})", QuoteUnprintable(reason));
      read_end_ = Error(text);
    }
  }
  // Answered with the same status (none for none, the refusal's for a bad
  // one); nothing more goes out after it.
  queueCloseLocked(refusal != 0 ? statusBody(refusal) : std::string(payload.substr(0, 2)));
  if (!broken_) broken_ = Error(kClosed);
  cv_.notify_all();
  finishIfClosedLocked();
}

void StreamCore::onTextMessage() {
  std::lock_guard lock(mu_);
  if (!read_end_) {
    read_end_ =
        Error(kTextMessage, "failed to read: unexpected text message (closed with status 1003)");
  }
  queueCloseLocked(statusBody(kStatusUnsupportedData));
  cv_.notify_all();
}

Result<std::size_t> StreamCore::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::lock_guard r(read_mu_);
  for (;;) {
    if (!read_ahead_.empty()) {
      const std::size_t n = std::min(buf.size(), read_ahead_.size());
      std::memcpy(buf.data(), read_ahead_.data(), n);
      read_ahead_.erase(0, n);
      return n;
    }
    // A refused frame's payload is never data: reading has ended.
    if (frame_left_ > 0 && !refused_) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frame_left_));
      if (iend_ > ipos_) {
        n = std::min(n, iend_ - ipos_);
        std::memcpy(buf.data(), in_.data() + ipos_, n);
        ipos_ += n;
      } else {
        // Straight into the reader's buffer: no copy of our own.
        auto got = tlsRead(buf.data(), n);
        if (!got) {
          std::lock_guard lock(mu_);
          if (!read_end_) read_end_ = broken_ ? *broken_ : got.error();
          return Fail(*read_end_);
        }
        n = *got;
      }
      unmask(buf.data(), n);
      frame_left_ -= n;
      return n;
    }
    {
      std::lock_guard lock(mu_);
      if (read_end_) return Fail(*read_end_);
    }
    if (auto next = nextFrame(); !next) {
      std::lock_guard lock(mu_);
      if (!read_end_) read_end_ = broken_ ? *broken_ : next.error();
      return Fail(*read_end_);
    }
    sendAside();  // a pong or a close reply, if the frame asked for one
  }
}

}  // namespace vonra::transport::wss::detail
