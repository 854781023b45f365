// The reader thread: takes frames off the byte stream and dispatches them.
// It never waits for the writer (frames it must send are only queued), so a
// peer that stops reading cannot stall what we receive.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/yamux/core.h"

namespace vonra::transport::yamux::detail {

// Buffered reads from the byte stream, so that a header costs no call of its
// own; payloads larger than the buffer go straight to their destination.
class FrameReader {
 public:
  explicit FrameReader(transport::Stream& conn) : conn_(conn), buf_(64 * 1024) {}

  // Exactly `n` bytes into `out`. The byte stream ending before the first
  // byte gives kEOF, ending part-way kUnexpectedEOF.
  [[nodiscard]] Result<void> ReadExact(char* out, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      if (pos_ == end_) {
        if (n - have >= buf_.size()) {
          auto got = conn_.Read(std::span<char>(out + have, n - have));
          if (!got) return failAt(have, got.error());
          have += *got;
          continue;
        }
        auto got = conn_.Read(buf_);
        if (!got) return failAt(have, got.error());
        pos_ = 0;
        end_ = *got;
      }
      std::size_t take = std::min(n - have, end_ - pos_);
      std::memcpy(out + have, buf_.data() + pos_, take);
      pos_ += take;
      have += take;
    }
    return Ok();
  }

  // Skips `n` bytes (the payload of a frame for a stream we no longer have).
  [[nodiscard]] Result<void> Discard(std::size_t n) {
    char scratch[4096];
    while (n > 0) {
      std::size_t take = std::min(n, sizeof scratch);
      if (auto r = ReadExact(scratch, take); !r) return r;
      n -= take;
    }
    return Ok();
  }

 private:
  static Result<void> failAt(std::size_t have, const Error& err) {
    if (have > 0 && err.Is(kEOF)) return Fail(Error(kUnexpectedEOF));
    return Fail(err);
  }

  transport::Stream& conn_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

void SessionCore::readerLoop() {
  FrameReader in(*conn_);
  char raw[kHeaderSize];
  for (;;) {
    if (auto r = in.ReadExact(raw, kHeaderSize); !r) {
      Shutdown(r.error());
      return;
    }
    if (IsClosed()) return;
    const Header h = DecodeHeader(raw);
    if (h.version != kProtoVersion) {
      protocolError(Error(kProtocolError, fmt::format("invalid protocol version {}", h.version)));
      return;
    }
    Result<void> handled = Ok();
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        handled = handleStreamFrame(h, in);
        break;
      case FrameType::kPing:
        handled = handlePing(h);
        break;
      case FrameType::kGoAway:
        handled = handleGoAway(h);
        break;
      default:
        handled = Fail(Error(kProtocolError, fmt::format("invalid message type {}", h.type)));
    }
    if (!handled) {
      if (handled.error().Is(kProtocolError)) {
        protocolError(handled.error());
      } else {
        Shutdown(handled.error());
      }
      return;
    }
  }
}

Result<void> SessionCore::handleStreamFrame(const Header& h, FrameReader& in) {
  const bool is_data = static_cast<FrameType>(h.type) == FrameType::kData;
  std::shared_ptr<StreamState> st;
  {
    Lock lock(mu_);
    if (closed_) return Ok();
    if (h.flags & kFlagSYN) {
      if (auto r = incomingLocked(h.stream_id); !r) return r;
    }
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) st = it->second;
    if (st && !is_data) {
      if (auto r = processFlagsLocked(*st, h.flags); !r) return r;
      st->send_window += h.length;
      st->cv.notify_all();
      return Ok();
    }
    if (st) {
      if (h.length > st->recv_window) {
        return Fail(Error(kProtocolError,
                          fmt::format("recv window exceeded (stream {}, window {}, frame {})",
                                      st->id, st->recv_window, h.length)));
      }
    }
  }
  // A frame for a stream that is gone (we reset it, or refused it): its
  // data is skipped.
  if (!st) return is_data ? in.Discard(h.length) : Ok();

  std::string chunk(h.length, '\0');
  if (auto r = in.ReadExact(chunk.data(), chunk.size()); !r) return r;
  Lock lock(mu_);
  if (closed_) return Ok();
  // The window shrinks only now, together with the buffer growing: a reader
  // computing its next window update in between must see neither.
  st->recv_window -= h.length;
  if (!chunk.empty() && !st->reset) {
    st->buffer.Append(std::move(chunk));
    st->cv.notify_all();
  }
  // Flags after the data, so a reader never sees FIN before the bytes that
  // came with it.
  return processFlagsLocked(*st, h.flags);
}

Result<void> SessionCore::incomingLocked(std::uint32_t id) {
  // The client opens odd streams and the server even ones.
  const bool peer_parity = client_ ? id % 2 == 0 : id % 2 == 1;
  if (id == 0 || !peer_parity) {
    return Fail(Error(kProtocolError, fmt::format("stream {} opened with the wrong parity", id)));
  }
  if (streams_.contains(id)) return Fail(Error(kProtocolError, "duplicate stream initiated"));
  if (local_goaway_ || accept_queue_.size() >= config_.accept_backlog) {
    enqueueProvokedLocked(EncodeFrame(FrameType::kWindowUpdate, kFlagRST, id, 0));
    return Ok();
  }
  auto st = std::make_shared<StreamState>(id, false);
  st->in_table = true;
  streams_.emplace(id, st);
  accept_queue_.push_back(std::move(st));
  session_cv_.notify_all();
  return Ok();
}

Result<void> SessionCore::processFlagsLocked(StreamState& st, std::uint16_t flags) {
  if ((flags & kFlagACK) && st.syn_pending) {
    st.syn_pending = false;
    --syn_pending_;
    if (st.open_timer) timers_.erase(*std::exchange(st.open_timer, std::nullopt));
    session_cv_.notify_all();
  }
  if (flags & kFlagFIN) {
    if (st.remote_closed) {
      return Fail(Error(kProtocolError, fmt::format("unexpected FIN on stream {}", st.id)));
    }
    st.remote_closed = true;
    st.cv.notify_all();
    if (st.local_closed) removeLocked(st);
  }
  if (flags & kFlagRST) resetLocked(st, false);
  return Ok();
}

Result<void> SessionCore::handlePing(const Header& h) {
  Lock lock(mu_);
  if (h.flags & kFlagSYN) {
    enqueueProvokedLocked(EncodeFrame(FrameType::kPing, kFlagACK, 0, h.length));
    return Ok();
  }
  if (!(h.flags & kFlagACK)) return Ok();
  auto it = pings_.find(h.length);
  if (it == pings_.end()) return Ok();  // late answer to a ping that gave up
  if (it->second.keep_alive) {
    pings_.erase(it);
    keep_alive_deadline_.reset();
    next_keep_alive_ = Clock::now() + config_.keep_alive_interval;
    watch_cv_.notify_one();
  } else {
    it->second.answered = true;
    session_cv_.notify_all();
  }
  return Ok();
}

Result<void> SessionCore::handleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal: {
      Lock lock(mu_);
      remote_goaway_ = true;
      session_cv_.notify_all();
      return Ok();
    }
    case GoAwayCode::kProtocolError:
      return Fail(Error(kRemoteError, "peer reported a protocol error"));
    case GoAwayCode::kInternalError:
      return Fail(Error(kRemoteError, "peer reported an internal error"));
  }
  return Fail(Error(kRemoteError, fmt::format("unexpected go-away code {}", h.length)));
}

void SessionCore::protocolError(Error reason) {
  Lock lock(mu_);
  if (closed_) return;
  local_goaway_ = true;
  std::uint64_t seq = enqueueLocked(EncodeFrame(
      FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError)));
  (void)waitWritten(lock, seq);
  bool did = shutdownLocked(std::move(reason));
  lock.unlock();
  if (did) finishShutdown();
}

}  // namespace vonra::transport::yamux::detail
