// The session core: opening and accepting streams, pings and go-away, the
// send path with its writer thread, the timers, and shutdown.
#include "transport/yamux/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/task.h"
#include "base/text.h"

namespace vonra::transport::yamux::detail {
namespace {

// Frames the peer provokes (pongs, resets of streams beyond the backlog) are
// dropped while this many frames wait: a peer that floods us without
// reading our answers must not make the queue grow without bound.
constexpr std::size_t kMaxQueuedFrames = 4096;
// Queued frames go to the byte stream together, this many bytes at most per
// write (one WebSocket message): a system call and a trip through TLS per
// batch, not per frame.
constexpr std::size_t kBatchBytes = 512 * 1024;

}  // namespace

SessionCore::SessionCore(std::shared_ptr<transport::Stream> conn, const Config& config, bool client)
    : conn_(std::move(conn)), config_(config), client_(client), next_id_(client ? 1 : 2) {}

Result<void> SessionCore::Start() {
  {
    Lock lock(mu_);
    next_keep_alive_ = Clock::now() + config_.keep_alive_interval;
  }
  auto self = shared_from_this();
  if (auto writer = StartTask([self] { self->writerLoop(); }); !writer) {
    return Fail(Wrap("start writer", writer.error()));
  }
  if (auto watch = StartTask([self] { self->watchLoop(); }); !watch) {
    Error err = Wrap("start watch", watch.error());
    Shutdown(err);
    return Fail(err);
  }
  if (auto reader = StartTask([self] { self->readerLoop(); }); !reader) {
    Error err = Wrap("start reader", reader.error());
    Shutdown(err);
    return Fail(err);
  }
  return Ok();
}

// --- session operations ---

Result<std::shared_ptr<StreamState>> SessionCore::OpenStream(const Context& ctx) {
  Lock lock(mu_);
  bool ready = ctx.WaitFor(session_cv_, lock, [&] {
    return closed_ || remote_goaway_ || syn_pending_ < config_.accept_backlog;
  });
  if (closed_) return Fail(closedError());
  if (remote_goaway_) return Fail(kRemoteGoAway);
  if (!ready) return Fail(ctx.Err().value_or(Error(kCanceled)));
  if (next_id_ >= std::numeric_limits<std::uint32_t>::max() - 1) return Fail(kStreamsExhausted);

  auto st = std::make_shared<StreamState>(next_id_, true);
  next_id_ += 2;
  st->syn_pending = true;
  ++syn_pending_;
  st->in_table = true;
  streams_.emplace(st->id, st);
  if (config_.stream_open_timeout.count() > 0) {
    st->open_timer = addTimerLocked(config_.stream_open_timeout, TimerKind::kOpen, *st);
  }
  std::uint64_t seq = sendWindowUpdateLocked(*st, kFlagSYN, /*waited=*/true).value();
  if (auto written = waitWritten(lock, seq); !written) {
    // The SYN never went out (a time-out), or the session ended.
    if (!closed_) removeLocked(*st);
    return Fail(written.error());
  }
  return st;
}

Result<std::shared_ptr<StreamState>> SessionCore::AcceptStream(const Context& ctx) {
  Lock lock(mu_);
  bool ready = ctx.WaitFor(session_cv_, lock, [&] { return closed_ || !accept_queue_.empty(); });
  if (closed_) return Fail(closedError());
  if (!ready) return Fail(ctx.Err().value_or(Error(kCanceled)));
  std::shared_ptr<StreamState> st = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  // A stream the peer already reset is handed out as it is; its calls fail.
  // The acknowledgement is not waited for: the writer thread sends it while
  // the stream's task gets on with the request, or the task's first write
  // takes it along.
  if (!st->reset) sendWindowUpdateLocked(*st, kFlagACK);
  return st;
}

Result<void> SessionCore::GoAway() {
  Lock lock(mu_);
  if (closed_) return Fail(closedError());
  local_goaway_ = true;
  std::uint64_t seq = enqueueLocked(
      EncodeFrame(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kNormal)), {},
      /*waited=*/true);
  return waitWritten(lock, seq);
}

Result<std::chrono::nanoseconds> SessionCore::Ping() {
  Lock lock(mu_);
  if (closed_) return Fail(closedError());
  std::uint32_t id = next_ping_id_++;
  pings_[id] = PendingPing{.keep_alive = false};
  enqueueLocked(EncodeFrame(FrameType::kPing, kFlagSYN, 0, id));
  auto start = Clock::now();
  session_cv_.wait_until(lock, start + config_.ping_timeout, [&] {
    auto it = pings_.find(id);
    return closed_ || (it != pings_.end() && it->second.answered);
  });
  auto rtt = Clock::now() - start;
  auto it = pings_.find(id);
  bool answered = it != pings_.end() && it->second.answered;
  if (it != pings_.end()) pings_.erase(it);
  if (answered) return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
  if (closed_) return Fail(closedError());
  return Fail(kPingTimeout);
}

void SessionCore::Shutdown(Error reason) {
  Lock lock(mu_);
  bool did = shutdownLocked(std::move(reason));
  lock.unlock();
  if (did) finishShutdown();
}

bool SessionCore::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<Error> SessionCore::Err() const {
  std::lock_guard lock(mu_);
  return reason_;
}

std::size_t SessionCore::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// --- send path ---

std::uint64_t SessionCore::enqueueLocked(std::string frame, std::string_view payload, bool waited) {
  send_queue_.push_back({std::move(frame), payload});
  if (!waited && !writing_) writer_cv_.notify_one();
  return ++queued_seq_;
}

void SessionCore::enqueueProvokedLocked(std::string frame) {
  if (send_queue_.size() < kMaxQueuedFrames) enqueueLocked(std::move(frame));
}

Result<void> SessionCore::waitWritten(Lock& lock, std::uint64_t first, std::uint64_t last) {
  const auto deadline = Clock::now() + config_.connection_write_timeout;
  while (written_seq_ < last) {
    if (closed_) {
      // Frames still queued failed with the session. One being written has
      // not failed yet: the peer may already have it (and answered it), and
      // its payload, which may live in the caller's buffer, is in use until
      // the write ends, as it does once the byte stream is closed.
      if (last > in_flight_seq_) {
        if (first <= in_flight_seq_) waitNotInFlight(lock, in_flight_seq_);
        return Fail(closedError());
      }
      written_cv_.wait(lock);
      continue;
    }
    if (!writing_) {
      writeQueued(lock);
      continue;
    }
    if (last <= in_flight_seq_) {
      // Handed over: only the byte stream, or the session's end (the
      // keep-alive finds a dead peer), ends this write.
      written_cv_.wait(lock);
      continue;
    }
    if (written_cv_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    if (written_seq_ >= last || closed_ || !writing_ || last <= in_flight_seq_) continue;

    // Not handed to the byte stream in time: the frames still queued are
    // given up (they stay in the queue, empty, so that the numbering
    // holds). What of them is being written is waited for.
    for (std::uint64_t seq = std::max(first, in_flight_seq_ + 1); seq <= last; ++seq) {
      OutFrame& frame = send_queue_[seq - in_flight_seq_ - 1];
      std::string().swap(frame.bytes);
      frame.payload = {};
    }
    if (first <= in_flight_seq_) waitNotInFlight(lock, in_flight_seq_);
    if (!std::exchange(stall_logged_, true)) {
      lock.unlock();
      Logf("[transport] connection write timeout: a write waited over {} \u2014 failing it",
           FormatDuration(config_.connection_write_timeout));
      lock.lock();
    }
    return Fail(kWriteTimeout);
  }
  return Ok();
}

void SessionCore::waitNotInFlight(Lock& lock, std::uint64_t seq) {
  // The write ends either way: written_seq_ catches up with in_flight_seq_,
  // or a failure puts in_flight_seq_ back to written_seq_.
  written_cv_.wait(lock, [&] { return written_seq_ >= seq || in_flight_seq_ == written_seq_; });
}

void SessionCore::writeQueued(Lock& lock) {
  if (writing_ || send_queue_.empty()) return;
  writing_ = true;
  // One batch: this is what is handed to the byte stream, and what a stuck
  // write holds. Frames behind it can still be given up by their writers.
  std::vector<OutFrame> batch;
  std::size_t bytes = 0;
  while (!send_queue_.empty() && (batch.empty() || bytes < kBatchBytes)) {
    OutFrame& front = send_queue_.front();
    bytes += front.bytes.size() + front.payload.size();
    batch.push_back(std::move(front));
    send_queue_.pop_front();
  }
  in_flight_seq_ = written_seq_ + batch.size();
  lock.unlock();
  std::vector<std::string_view> pieces;
  pieces.reserve(batch.size() * 2);
  for (const OutFrame& f : batch) {
    if (!f.bytes.empty()) pieces.push_back(f.bytes);
    if (!f.payload.empty()) pieces.push_back(f.payload);
  }
  Result<void> written = pieces.empty() ? Ok() : conn_->WriteV(pieces);
  lock.lock();
  writing_ = false;
  if (!written) {
    in_flight_seq_ = written_seq_;
    written_cv_.notify_all();
    bool did = shutdownLocked(Wrap("write", written.error()));
    lock.unlock();
    if (did) finishShutdown();
    lock.lock();
    return;
  }
  written_seq_ = in_flight_seq_;
  stall_logged_ = false;
  written_cv_.notify_all();
  // Frames queued behind the batch go with the writer thread, unless their
  // waiting caller takes them first.
  if (!send_queue_.empty()) writer_cv_.notify_one();
}

bool SessionCore::shutdownLocked(Error reason) {
  if (closed_) return false;
  closed_ = true;
  reason_ = std::move(reason);
  for (auto& [id, st] : streams_) {
    st->in_table = false;
    st->open_timer.reset();
    st->close_timer.reset();
    st->cv.notify_all();
  }
  streams_.clear();
  accept_queue_.clear();
  timers_.clear();
  send_queue_.clear();
  pings_.clear();
  session_cv_.notify_all();
  written_cv_.notify_all();
  writer_cv_.notify_all();
  watch_cv_.notify_all();
  return true;
}

void SessionCore::finishShutdown() {
  bool stuck = false;
  {
    Lock lock(mu_);
    stuck = writing_ && reason_ && reason_->Is(kKeepAliveTimeout);
  }
  if (stuck) {
    // The peer answers nothing and a write is stuck on it: a closing
    // handshake would only queue behind that write. The byte stream is
    // dropped, which fails the write and ends our reader.
    conn_->Reset();
  } else {
    // Ending the byte stream makes a well-behaved peer end its side too,
    // which in turn ends our reader; it also fails a write stuck on a
    // stalled peer.
    (void)conn_->Close();
  }
  done_.Fire();
}

Error SessionCore::closedError() const {
  if (!reason_ || reason_->Is(kSessionShutdown)) return Error(kSessionShutdown);
  return Error(kSessionShutdown, fmt::format("session shutdown: {}", reason_->Message()));
}

void SessionCore::writerLoop() {
  Lock lock(mu_);
  while (!closed_) {
    if (!send_queue_.empty() && !writing_) {
      writeQueued(lock);
      continue;
    }
    writer_cv_.wait(lock, [&] { return closed_ || (!send_queue_.empty() && !writing_); });
  }
}

void SessionCore::watchLoop() {
  Lock lock(mu_);
  std::optional<Error> fatal;
  while (!closed_) {
    // The keep-alive goes on while a write is stuck: a peer that neither
    // reads nor answers is found by its unanswered ping, and the session
    // ends then.
    if ((fatal = runTimersLocked(Clock::now()))) break;
    if (auto next = nextTimerLocked()) {
      watch_cv_.wait_until(lock, *next);
    } else {
      watch_cv_.wait(lock);
    }
  }
  if (!fatal) return;
  bool did = shutdownLocked(std::move(*fatal));
  lock.unlock();
  if (did) finishShutdown();
}

// --- timers ---

Timers::iterator SessionCore::addTimerLocked(std::chrono::milliseconds after, TimerKind kind,
                                             StreamState& st) {
  auto it = timers_.emplace(Clock::now() + after, Timer{kind, &st});
  watch_cv_.notify_one();
  return it;
}

std::optional<Clock::time_point> SessionCore::nextTimerLocked() const {
  std::optional<Clock::time_point> next;
  if (config_.keep_alive) next = keep_alive_deadline_.value_or(next_keep_alive_);
  if (!timers_.empty() && (!next || timers_.begin()->first < *next)) {
    next = timers_.begin()->first;
  }
  return next;
}

std::optional<Error> SessionCore::runTimersLocked(Clock::time_point now) {
  if (config_.keep_alive) {
    if (keep_alive_deadline_) {
      if (now >= *keep_alive_deadline_) return Error(kKeepAliveTimeout);
    } else if (now >= next_keep_alive_) {
      std::uint32_t id = next_ping_id_++;
      pings_[id] = PendingPing{.keep_alive = true};
      keep_alive_deadline_ = now + config_.ping_timeout;
      enqueueLocked(EncodeFrame(FrameType::kPing, kFlagSYN, 0, id));
    }
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Timer timer = timers_.begin()->second;
    timers_.erase(timers_.begin());
    // Timers belong to streams in the table only, so this finds `timer.stream`
    // and keeps it alive through a reset.
    std::shared_ptr<StreamState> st = streams_.at(timer.stream->id);
    if (timer.kind == TimerKind::kOpen) {
      st->open_timer.reset();
      if (st->syn_pending) {
        return Error(kStreamOpenTimeout,
                     fmt::format("stream open timeout (stream {} not acknowledged)", st->id));
      }
    } else {
      st->close_timer.reset();
      // The peer never ended its direction: give up on the stream.
      if (!st->remote_closed) resetLocked(*st, true);
    }
  }
  return std::nullopt;
}

// --- streams ---

void SessionCore::removeLocked(StreamState& st) {
  if (!st.in_table) return;
  st.in_table = false;
  if (st.syn_pending) {
    st.syn_pending = false;
    --syn_pending_;
    session_cv_.notify_all();
  }
  if (st.open_timer) timers_.erase(*std::exchange(st.open_timer, std::nullopt));
  if (st.close_timer) timers_.erase(*std::exchange(st.close_timer, std::nullopt));
  streams_.erase(st.id);  // callers hold their own reference to `st`
}

void SessionCore::resetLocked(StreamState& st, bool send_rst) {
  if (st.reset) return;
  st.reset = true;
  st.buffer.Clear();
  if (send_rst) enqueueLocked(EncodeFrame(FrameType::kWindowUpdate, kFlagRST, st.id, 0));
  removeLocked(st);
  st.cv.notify_all();
}

std::optional<std::uint64_t> SessionCore::sendWindowUpdateLocked(StreamState& st,
                                                                 std::uint16_t flags, bool waited) {
  const std::uint32_t max = config_.max_stream_window;
  const auto buffered = static_cast<std::uint32_t>(st.buffer.size());
  // What the reader consumed since the last update (plus any growth of the
  // window beyond the initial one, which the first update grants).
  const std::uint32_t delta = (max - buffered) - st.recv_window;
  if (delta < max / 2 && flags == 0) return std::nullopt;
  st.recv_window += delta;
  return enqueueLocked(EncodeFrame(FrameType::kWindowUpdate, flags, st.id, delta), {}, waited);
}

}  // namespace vonra::transport::yamux::detail
