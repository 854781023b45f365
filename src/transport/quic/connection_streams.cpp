// The application's side of a connection: waiting for the handshake,
// opening and accepting streams, reading and writing them, closing. Each
// call changes the state under the core's lock, wakes the driver when there
// is something for it to send, and waits on the stream's or the
// connection's condition variable.
#include <algorithm>
#include <cstring>

#include "transport/quic/connection_core.h"
#include "transport/quic/stream_handle.h"

namespace vonra::transport::quic {

// Waits on cv_ until a handshake callback sets established_ or the connection ends. finished_ is
// checked first, so a connection that was established and then ended reports its close reason. If
// neither flag is set, the context ended the wait, and its error (or kCanceled) is returned.
Result<void> QUICConnectionCore::WaitEstablished(const Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.WaitFor(cv_, lock, [&] { return established_ || finished_; });
  if (finished_) return Fail(*close_reason_);
  if (established_) return Ok();
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

// Queues an OpenRequest that the driver fills with a new stream on a later Run. That happens once
// the connection is established and the peer allows another bidirectional stream; until then the
// caller blocks here.
Result<std::shared_ptr<Stream>> QUICConnectionCore::Open(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (finished_) return Fail(*close_reason_);
  auto req = std::make_shared<OpenRequest>();
  pending_opens_.push_back(req);
  wakeDriver();
  ctx.WaitFor(cv_, lock, [&] { return req->stream != nullptr || finished_; });
  if (req->stream) return MakeStreamHandle(shared_from_this(), req->stream);
  // The stream is checked before finished_, so a request the driver already filled is still
  // returned. Otherwise the request is withdrawn so that no later Run opens a stream nobody will
  // take.
  std::erase(pending_opens_, req);
  if (finished_) return Fail(*close_reason_);
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

// Streams come out in the order the peer opened them. An ended connection fails the call even when
// streams are still queued.
Result<std::shared_ptr<Stream>> QUICConnectionCore::Accept(const Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.WaitFor(cv_, lock, [&] { return !accept_queue_.empty() || finished_; });
  if (finished_) return Fail(*close_reason_);
  if (accept_queue_.empty()) return Fail(ctx.Err().value_or(Error(kCanceled)));
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return MakeStreamHandle(shared_from_this(), std::move(s));
}

// Only the first call records the code and reason and wakes the driver; every call then waits,
// with no context, until finish() runs, whatever ended the connection.
void QUICConnectionCore::Close(std::uint64_t code, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (finished_) return;
  if (!close_requested_) {
    close_requested_ = true;
    close_code_ = code;
    close_reason_text_ = reason;
    wakeDriver();
  }
  cv_.wait(lock, [&] { return finished_; });
}

std::optional<Error> QUICConnectionCore::CloseReason() {
  std::lock_guard lock(mu_);
  return close_reason_;
}

std::string QUICConnectionCore::ALPN() {
  std::lock_guard lock(mu_);
  return alpn_;
}

std::string QUICConnectionCore::PeerCommonName() {
  std::lock_guard lock(mu_);
  return peer_cn_;
}

// Adds n read bytes to the connection's credit and, while ngtcp2 still has the stream, to the
// stream's credit. Each stream joins credit_list_ once until the driver drains the list. Example:
// four 10 KiB reads with no Run in between bring conn_credit_ to 40 KiB; only the fourth crosses
// kCreditWake (32 KiB) and wakes the driver.
void QUICConnectionCore::credit(StreamState& s, std::size_t n) {
  conn_credit_ += n;
  if (!s.closed) {
    s.uncredited += n;
    if (!s.credit_queued) {
      s.credit_queued = true;
      credit_list_.push_back(s.id);
    }
  }
  if (conn_credit_ >= kCreditWake || s.uncredited >= kCreditWake) wakeDriver();
}

Result<std::size_t> QUICConnectionCore::Read(StreamState& s, std::span<char> buf) {
  std::unique_lock lock(mu_);
  // A stream error wins over buffered data, so after a reset the unread bytes are never returned.
  // Buffered data does come before EOF or the connection's close reason.
  s.cv.wait(lock, [&] { return s.recv_buffered > 0 || s.recv_fin || s.recv_error || finished_; });
  if (s.recv_error) return Fail(*s.recv_error);
  if (s.recv_buffered > 0) {
    std::size_t n = 0;
    // Copies across queued chunks. recv_pos moves within the front chunk, and a chunk is dropped
    // once it has been fully read. Example: chunks of 3 and 5 bytes and a 4-byte buf give 3 bytes,
    // a pop, then 1 byte, leaving recv_pos at 1.
    while (n < buf.size() && !s.recv.empty()) {
      std::string& front = s.recv.front();
      std::size_t take = std::min(buf.size() - n, front.size() - s.recv_pos);
      std::memcpy(buf.data() + n, front.data() + s.recv_pos, take);
      n += take;
      s.recv_pos += take;
      if (s.recv_pos == front.size()) {
        s.recv.pop_front();
        s.recv_pos = 0;
      }
    }
    s.recv_buffered -= n;
    // Once the connection has finished, no driver will extend windows, so no credit is recorded.
    if (!finished_) credit(s, n);
    return n;
  }
  if (s.recv_fin) return Fail(kEOF);
  return Fail(*close_reason_);
}

Result<void> QUICConnectionCore::Write(StreamState& s, std::span<const std::string_view> pieces) {
  std::unique_lock lock(mu_);
  for (std::string_view data : pieces) {
    while (!data.empty()) {
      if (!sendRoom(s)) {
        wakeDriver();  // what is buffered goes out while this writer waits
        s.cv.wait(lock,
                  [&] { return finished_ || s.write_error || s.fin_requested || sendResumes(s); });
      }
      if (s.write_error) return Fail(*s.write_error);
      if (finished_) return Fail(*close_reason_);
      if (s.fin_requested) return Fail(Error("quic: write on closed stream"));
      // Takes what both limits allow. Example: with 256 KiB unsent and 2 MiB unacknowledged, n is
      // min(size, 768 KiB, 6 MiB).
      std::size_t n = std::min<std::uint64_t>({data.size(), kSendBuffer - (s.write_end - s.sent),
                                               kMaxUnacked - (s.write_end - s.acked)});
      std::string_view piece = data.substr(0, n);
      data.remove_prefix(n);
      s.write_end += n;
      // Small writes join the last chunk while ngtcp2 holds no pointer into it.
      if (!s.send.empty()) {
        std::string& last = s.send.back();
        // Stream offset where the last chunk starts: write_end already includes n, so both n and
        // the chunk's length are subtracted. Appending is allowed only when none of the chunk has
        // been handed to ngtcp2 (sent <= last_start), because growing the string can move its
        // bytes.
        std::uint64_t last_start = s.write_end - n - last.size();
        if (s.sent <= last_start && last.size() < kChunk) {
          std::size_t take = std::min(piece.size(), kChunk - last.size());
          last.append(piece.substr(0, take));
          piece.remove_prefix(take);
        }
      }
      while (!piece.empty()) {
        std::size_t take = std::min(piece.size(), kChunk);
        s.send.push_back(newChunk(piece.substr(0, take)));
        piece.remove_prefix(take);
      }
    }
  }
  // A single wake covers all the pieces, as well as any waits above.
  wakeDriver();
  return Ok();
}

// A spare chunk is refilled through assign, so its existing capacity can serve this piece. A fresh
// chunk gets the full kChunk capacity only when the piece is at least half a chunk; smaller pieces
// get just their size.
std::string QUICConnectionCore::newChunk(std::string_view piece) {
  if (spare_chunks_.empty()) {
    std::string chunk;
    // Room for later small writes to join it, once it is worth keeping.
    if (piece.size() >= kChunk / 2) chunk.reserve(kChunk);
    chunk.assign(piece);
    return chunk;
  }
  std::string chunk = std::move(spare_chunks_.back());
  spare_chunks_.pop_back();
  chunk.assign(piece);
  return chunk;
}

// Calling again, or calling after the write side failed, returns Ok without waking the driver. The
// driver sends the FIN once all written data has been handed to ngtcp2.
Result<void> QUICConnectionCore::CloseWrite(StreamState& s) {
  std::lock_guard lock(mu_);
  if (s.fin_requested || s.write_error) return Ok();
  if (finished_) return Fail(*close_reason_);
  s.fin_requested = true;
  wakeDriver();
  return Ok();
}

// Unread data is dropped, and its size goes back to the connection window only. Only streams that
// ngtcp2 still holds, and that still have a direction unfinished, go on abandon_list_ for the
// driver to shut down.
void QUICConnectionCore::Abandon(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lock(mu_);
  s->abandoned = true;
  if (!finished_) conn_credit_ += s->recv_buffered;
  s->recv.clear();
  s->recv_pos = 0;
  s->recv_buffered = 0;
  if (finished_ || s->closed || (s->recv_fin && s->fin_requested)) return;
  abandon_list_.push_back(s);
  wakeDriver();
}

// Errors are set, and blocked readers and writers woken, under the lock. The lock is then released
// before Abandon, which takes mu_ itself. The reset flag makes the driver shut the write side down
// even when a FIN was requested.
void QUICConnectionCore::Reset(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lock(mu_);
    Error reset(kQUICStreamReset, fmt::format("stream {} reset", s->id));
    if (!s->recv_error) s->recv_error = reset;
    if (!s->write_error) s->write_error = reset;
    s->reset = true;
    s->cv.notify_all();
  }
  Abandon(s);
}

bool QUICConnectionCore::StreamAbandoned(const StreamState& s) {
  std::lock_guard lock(mu_);
  // A receive error counts only when the peer's FIN was not received.
  return finished_ || s.reset || (s.recv_error && !s.recv_fin) || s.write_error.has_value();
}

}  // namespace vonra::transport::quic
