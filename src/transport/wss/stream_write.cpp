// Writing: a message framed and masked into the plaintext buffer, sealed by
// TLS and sent on the writing task; the control frames the reader queued
// sent between messages.
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "transport/wss/ssl_context.h"
#include "transport/wss/stream_core.h"

namespace vonra::transport::wss::detail {

void StreamCore::beginFrame(Opcode opcode, std::uint64_t size) {
  char header[14];
  std::size_t n = 0;
  header[n++] = static_cast<char>(0x80 | opcode);  // FIN: every message is one frame
  const std::uint8_t masked = client_ ? 0x80 : 0;
  if (size < 126) {
    header[n++] = static_cast<char>(masked | size);
  } else if (size <= 0xffff) {
    header[n++] = static_cast<char>(masked | 126);
    header[n++] = static_cast<char>(size >> 8);
    header[n++] = static_cast<char>(size);
  } else {
    header[n++] = static_cast<char>(masked | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      header[n++] = static_cast<char>(size >> shift);
  }
  // A client masks every frame with a key the network cannot predict; a
  // server masks nothing. Keys come from a pool the system's generator
  // fills, a few hundred frames at a time.
  if (client_) {
    if (mask_pool_at_ + 4 > sizeof mask_pool_) {
      RAND_bytes(mask_pool_, sizeof mask_pool_);
      mask_pool_at_ = 0;
    }
    std::memcpy(mask_, mask_pool_ + mask_pool_at_, 4);
    mask_pool_at_ += 4;
    std::memcpy(header + n, mask_, 4);
    n += 4;
  }
  mask_at_ = 0;
  std::memcpy(wplain_.data() + wplain_len_, header, n);
  wplain_len_ += n;
}

Result<void> StreamCore::appendMasked(std::string_view data) {
  while (!data.empty()) {
    const std::size_t room = kSealAt > wplain_len_ ? kSealAt - wplain_len_ : 0;
    const std::size_t take = std::min(room, data.size());
    char* at = wplain_.data() + wplain_len_;
    if (client_) {
      maskCopy(at, data.data(), take, mask_, mask_at_);  // masked on the way in: one pass
    } else {
      std::memcpy(at, data.data(), take);
    }
    wplain_len_ += take;
    mask_at_ += take;
    data.remove_prefix(take);
    if (wplain_len_ >= kSealAt) {
      if (auto r = sealAndSend(); !r) return r;
    }
  }
  return Ok();
}

Result<void> StreamCore::sealAndSend() {
  if (ssl_ == nullptr) {  // a plain core: the frames go as they are
    std::lock_guard tls(tls_mu_);
    wsend_.assign(wplain_.data(), wplain_len_);
  } else {
    std::lock_guard tls(tls_mu_);
    if (wplain_len_ > 0) {
      const int n = SSL_write(ssl_, wplain_.data(), static_cast<int>(wplain_len_));
      if (n <= 0) {
        ErrorQueueClearer clear;
        const Error e = tlsError("websocket write", SSL_get_error(ssl_, n));
        std::lock_guard lock(mu_);
        failLocked(e);
        return Fail(e);
      }
    }
    wsend_.clear();
    wsend_.swap(wcipher_);
  }
  wplain_len_ = 0;
  if (wsend_.empty()) return Ok();
  if (auto w = socket_->Write(wsend_); !w) {
    std::lock_guard lock(mu_);
    if (!broken_) failLocked(Errorf("websocket write: {}", w.error().Message()));
    return Fail(*broken_);
  }
  return Ok();
}

Result<void> StreamCore::sendControlLocked(const Control& c) {
  beginFrame(c.opcode, c.payload.size());
  if (auto r = appendMasked(c.payload); !r) return r;
  return sealAndSend();
}

Result<void> StreamCore::sendPendingLocked() {
  for (;;) {
    std::optional<std::string> pong;
    std::optional<std::string> close;
    {
      std::lock_guard lock(mu_);
      pong.swap(pong_);
      close.swap(close_reply_);
    }
    if (!pong && !close) break;
    // The pong first: nothing may follow our close.
    if (pong) {
      if (auto r = sendControlLocked({kPong, std::move(*pong)}); !r) return r;
    }
    if (close) {
      if (auto r = sendControlLocked({kClose, std::move(*close)}); !r) return r;
    }
  }
  // Records the reader's TLS produced meanwhile.
  if (auto r = sealAndSend(); !r) return r;
  std::lock_guard lock(mu_);
  finishIfClosedLocked();
  return Ok();
}

void StreamCore::endWriteTurn() {
  write_mu_.unlock();
  std::lock_guard lock(mu_);
  ++write_turns_;
  if (reply_waiter_) cv_.notify_all();
}

void StreamCore::sendAside() {
  // A writer holding the lock sends what is queued before it lets go, and
  // looks again after it has: nothing queued is left behind.
  for (;;) {
    bool left = false;
    {
      std::lock_guard lock(mu_);
      if (broken_ && !close_sent_) return;
      left = pong_ || close_reply_;
    }
    if (!left) {
      std::lock_guard tls(tls_mu_);
      left = !wcipher_.empty();
    }
    if (!left || !write_mu_.try_lock()) return;
    (void)sendPendingLocked();
    endWriteTurn();
  }
}

void StreamCore::awaitReplies() {
  for (;;) {
    std::uint64_t turn = 0;
    {
      std::lock_guard lock(mu_);
      if (broken_) return;
      turn = write_turns_;
    }
    sendAside();
    // Anything still waiting means another task held the write side when
    // we looked: we look again once it has let go.
    bool records = false;
    {
      std::lock_guard tls(tls_mu_);
      records = !wcipher_.empty();
    }
    std::unique_lock lock(mu_);
    if (broken_ || (!pong_ && !close_reply_ && !records)) return;
    // Our own writes never wait for the peer's answers, so a peer that
    // holds its reading back the same way cannot lock both ends up.
    reply_waiter_ = true;
    cv_.wait(lock, [&] { return broken_.has_value() || write_turns_ != turn; });
    reply_waiter_ = false;
  }
}

Result<void> StreamCore::Write(std::span<const std::string_view> pieces, bool text) {
  Result<void> written = [&]() -> Result<void> {
    WriteTurn turn(*this);
    {
      std::lock_guard lock(mu_);
      if (broken_) return Fail(*broken_);
      if (close_sent_ || closing_) return Fail(Error(kClosed));
    }
    // Answers the reader queued go first: they may not sit inside a frame.
    if (auto r = sendPendingLocked(); !r) return r;
    std::uint64_t size = 0;
    for (std::string_view p : pieces)
      size += p.size();
    beginFrame(text ? kText : kBinary, size);
    for (std::string_view p : pieces) {
      if (auto r = appendMasked(p); !r) return r;
    }
    if (auto r = sealAndSend(); !r) return r;
    return sendPendingLocked();
  }();
  // What the reader queued while this write held the lock, after its last
  // look, goes now.
  sendAside();
  return written;
}

}  // namespace vonra::transport::wss::detail
