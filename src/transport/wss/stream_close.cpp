// The connection's state and its end: control frames queued for the next
// writer, failure, and the closing handshake (our close, the peer's, at
// most 5 s of waiting).
#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/signal.h"
#include "base/task.h"
#include "transport/wss/stream_core.h"

namespace vonra::transport::wss::detail {
namespace {

// What Close reads ahead, looking for the peer's close among data nobody
// reads; beyond it the peer is dropped when the close time runs out.
constexpr std::size_t kMaxReadAhead = 256 * 1024;
// Close frames carry at most 123 bytes of reason.
constexpr std::size_t kMaxCloseReason = 123;

// `reason` cut to what a close frame holds, never inside a UTF-8 sequence
// (the peer must find valid UTF-8 there).
std::string_view closeReason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return reason;
  std::size_t n = kMaxCloseReason;
  while (n > 0 && (static_cast<std::uint8_t>(reason[n]) & 0xc0) == 0x80)
    --n;
  return reason.substr(0, n);
}

}  // namespace

void StreamCore::queuePong(std::string payload) {
  std::lock_guard lock(mu_);
  if (close_sent_ || broken_) return;
  // RFC 6455 lets an endpoint answer only the latest of several pings: a
  // peer's pings never queue more than one answer.
  pong_ = std::move(payload);
}

void StreamCore::queueCloseLocked(std::string payload) {
  if (close_sent_ || broken_) return;
  close_sent_ = true;
  close_reply_ = std::move(payload);
}

void StreamCore::failLocked(const Error& why) {
  if (!broken_) broken_ = why;
  if (!read_end_) read_end_ = *broken_;
  cv_.notify_all();
  socket_->Abort();
}

void StreamCore::finishIfClosedLocked() {
  // Both closes are through once ours is queued and sent (nothing queued
  // is left) and the peer's came in: the TCP connection has done its work.
  if (close_sent_ && close_received_ && !pong_ && !close_reply_) {
    if (!read_end_) read_end_ = Error(kEOF);
    cv_.notify_all();
    socket_->Abort();
  }
}

Result<void> StreamCore::Close(std::uint16_t status, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    // A second close, or a close after the connection ended, has nothing
    // left to do.
    if (closing_ || broken_) return Ok();
    closing_ = true;
  }
  // A peer that reads nothing (a write stuck in front of the close) or
  // never answers is dropped once the close time is over.
  auto done = std::make_shared<Signal>();
  if (auto watch = StartTask([self = shared_from_this(), done, timeout = close_timeout_] {
        if (!done->WaitFor(timeout)) self->Abort(Error(kClosed));
      });
      !watch) {
    Abort(Error(kClosed));
    return Ok();
  }
  struct Done {
    Signal& signal;
    ~Done() { signal.Fire(); }
  } fire_done{*done};

  // A status no endpoint may send (1005 "none", 1006 "dropped") goes out
  // as what it stands for: a close without a status.
  std::string payload;
  if (sendableCloseStatus(status)) {
    payload += static_cast<char>(status >> 8);
    payload += static_cast<char>(status & 0xff);
    payload += closeReason(reason);
  }
  {
    WriteTurn turn(*this);
    bool send = false;
    {
      std::lock_guard lock(mu_);
      if (!close_sent_ && !broken_) close_sent_ = send = true;
    }
    if (send) {
      (void)sendPendingLocked();
      (void)sendControlLocked({kClose, payload});
    }
    std::lock_guard lock(mu_);
    finishIfClosedLocked();
  }

  // The peer's close: a reader at work will see it; with none, Close reads
  // for it, keeping the data it passes for later reads.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (close_received_ || broken_) break;
    }
    if (read_mu_.try_lock()) {
      std::unique_lock r(read_mu_, std::adopt_lock);
      if (!readTowardsClose()) {
        // Nothing more can be read here: only the peer's close, seen by
        // another reader, or the close time can end the wait.
        r.unlock();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return close_received_ || broken_; });
        break;
      }
    } else {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return close_received_ || broken_; });
    }
  }
  std::lock_guard lock(mu_);
  if (!broken_) broken_ = Error(kClosed);
  if (!read_end_) read_end_ = Error(kEOF);
  cv_.notify_all();
  socket_->Abort();
  return Ok();
}

bool StreamCore::readTowardsClose() {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    ended = read_end_.has_value();
  }
  if (frame_left_ == 0) {
    if (auto next = nextFrame(); !next) {
      std::lock_guard lock(mu_);
      failLocked(next.error());
      return false;
    }
    sendAside();
    return true;
  }
  // Data nobody has read yet is kept for later reads, up to a bound; once
  // reading has ended it is of no use to anyone.
  if (!ended && read_ahead_.size() >= kMaxReadAhead) return false;
  char buf[16 * 1024];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, frame_left_));
  if (!ended) want = std::min(want, kMaxReadAhead - read_ahead_.size());
  std::size_t n = 0;
  if (iend_ > ipos_) {
    n = std::min(want, iend_ - ipos_);
    std::memcpy(buf, in_.data() + ipos_, n);
    ipos_ += n;
  } else {
    auto got = tlsRead(buf, want);
    if (!got) {
      std::lock_guard lock(mu_);
      failLocked(got.error());
      return false;
    }
    n = *got;
  }
  unmask(buf, n);
  frame_left_ -= n;
  if (!ended) read_ahead_.append(buf, n);
  return true;
}

void StreamCore::Abort(const Error& why) {
  std::lock_guard lock(mu_);
  failLocked(why);
}

}  // namespace vonra::transport::wss::detail
