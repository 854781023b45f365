// The shared state of a yamux session and its streams, private to this
// folder. One mutex (SessionCore::mu_) guards all of it: the streams' windows,
// buffers and states as well as the session's tables and send queue. Each
// stream waits on a condition variable of its own; the session has one for
// accept and open waiters and one for the writer thread.
//
// Ownership: the Session handle, the reader, writer and watch threads and
// every Stream handle hold the core by shared_ptr; the core holds its streams'
// states, never their handles, so nothing forms a cycle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "transport/yamux/frame.h"
#include "transport/yamux/session.h"

namespace vonra::transport::yamux::detail {

using Clock = std::chrono::steady_clock;

struct StreamState;

enum class TimerKind { kOpen, kClose };
struct Timer {
  TimerKind kind;
  StreamState* stream;  // erased before the stream leaves the table
};
using Timers = std::multimap<Clock::time_point, Timer>;

// Received bytes not yet read: the payloads of data frames as they came.
class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(std::string chunk);
  // Moves up to out.size() bytes out; returns how many.
  std::size_t Take(std::span<char> out);
  void Clear();

 private:
  std::vector<std::string> chunks_;
  std::size_t head_ = 0;         // first chunk not yet used up
  std::size_t head_offset_ = 0;  // bytes of chunks_[head_] already read
  std::size_t size_ = 0;
};

struct StreamState {
  StreamState(std::uint32_t stream_id, bool opened_here) : id(stream_id), outbound(opened_here) {}

  const std::uint32_t id;
  const bool outbound;                         // we opened it
  bool syn_pending = false;                    // ours, not yet acknowledged by the peer
  bool local_closed = false;                   // we sent FIN
  bool remote_closed = false;                  // the peer sent FIN
  bool reset = false;                          // RST either way
  bool in_table = false;                       // still in SessionCore::streams_
  std::uint32_t recv_window = kInitialWindow;  // what the peer may still send us
  std::uint64_t send_window = kInitialWindow;  // what we may still send
  RecvBuffer buffer;
  std::condition_variable cv;  // reader and writer of this stream wait here
  std::optional<Timers::iterator> open_timer;
  std::optional<Timers::iterator> close_timer;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(std::shared_ptr<transport::Stream> conn, const Config& config, bool client);

  // Starts the reader, writer and watch threads.
  [[nodiscard]] Result<void> Start();

  // Session operations (see Session).
  [[nodiscard]] Result<std::shared_ptr<StreamState>> OpenStream(const Context& ctx);
  [[nodiscard]] Result<std::shared_ptr<StreamState>> AcceptStream(const Context& ctx);
  [[nodiscard]] Result<void> GoAway();
  [[nodiscard]] Result<std::chrono::nanoseconds> Ping();
  void Shutdown(Error reason);
  const Signal& Done() const { return done_; }
  bool IsClosed() const;
  std::optional<Error> Err() const;
  std::size_t NumStreams() const;

  // Stream operations (see Stream).
  [[nodiscard]] Result<std::size_t> Read(StreamState& st, std::span<char> buf);
  // Writes the pieces in order, waiting once for all of their frames.
  [[nodiscard]] Result<void> Write(StreamState& st, std::span<const std::string_view> pieces);
  [[nodiscard]] Result<void> CloseStream(StreamState& st, bool wait);
  void ResetStream(StreamState& st);
  bool StreamAbandoned(const StreamState& st) const;

 private:
  using Lock = std::unique_lock<std::mutex>;

  // --- send path (core.cpp) ---
  // Queues a frame; returns its sequence number. Never blocks, so the reader
  // thread may send while it holds the lock. A data frame's payload stays
  // the caller's: it waits for the frame to be written (waitWritten) before
  // its buffer goes.
  // `waited`: the caller goes on to waitWritten, which writes the frame
  // itself if nobody else is writing; otherwise the writer thread is woken
  // for it.
  std::uint64_t enqueueLocked(std::string frame, std::string_view payload = {},
                              bool waited = false);
  // The same for a frame the peer provoked, dropped while the queue is long.
  void enqueueProvokedLocked(std::string frame);
  // Waits until frames `first`..`last` (queued together) are on the byte
  // stream, writing the queue itself when nobody is at it (so that a
  // caller's data usually goes out on the caller's own thread). Frames not
  // yet handed to the byte stream within the write time-out are taken out
  // of the queue and the wait fails with kWriteTimeout; the session goes
  // on. Frames already handed over are waited for without a limit: their
  // payloads may be in use, and only the byte stream (or the session's end,
  // which drops it) can end that write.
  [[nodiscard]] Result<void> waitWritten(Lock& lock, std::uint64_t first, std::uint64_t last);
  [[nodiscard]] Result<void> waitWritten(Lock& lock, std::uint64_t seq) {
    return waitWritten(lock, seq, seq);
  }
  // Hands the next batch of queued frames to the byte stream and writes
  // it, the lock released meanwhile; only while nobody else writes. A
  // failed write ends the session.
  void writeQueued(Lock& lock);
  // Until frame `seq` has left the byte stream's write, or that write has
  // failed: the frame's payload may be read until then.
  void waitNotInFlight(Lock& lock, std::uint64_t seq);
  // Marks the session ended; true for the call that did. The caller then
  // calls finishShutdown() with the lock released.
  bool shutdownLocked(Error reason);
  void finishShutdown();
  // The error of an operation on the ended session.
  Error closedError() const;
  // Puts frames nobody waits for on the byte stream.
  void writerLoop();
  // Keeps the timers: keep-alive pings and stream open and close time-outs.
  void watchLoop();
  // Runs due timers; a reason to end the session, if one came due.
  std::optional<Error> runTimersLocked(Clock::time_point now);
  std::optional<Clock::time_point> nextTimerLocked() const;

  // --- streams ---
  Timers::iterator addTimerLocked(std::chrono::milliseconds after, TimerKind kind, StreamState& st);
  // Takes the stream out of the table once both directions ended or it was
  // reset, giving back its open slot and timers.
  void removeLocked(StreamState& st);
  void resetLocked(StreamState& st, bool send_rst);
  // Window update carrying `flags`, sent when the reader has consumed at
  // least half the window, or whenever flags must go out; the frame's
  // sequence number if one was queued.
  std::optional<std::uint64_t> sendWindowUpdateLocked(StreamState& st, std::uint16_t flags,
                                                      bool waited = false);

  // --- reader (reader.cpp) ---
  void readerLoop();
  [[nodiscard]] Result<void> handleStreamFrame(const Header& h, class FrameReader& in);
  [[nodiscard]] Result<void> handlePing(const Header& h);
  [[nodiscard]] Result<void> handleGoAway(const Header& h);
  // Applies SYN/ACK/FIN/RST that arrived for `st`.
  [[nodiscard]] Result<void> processFlagsLocked(StreamState& st, std::uint16_t flags);
  // Registers a stream the peer opens (SYN), or refuses it with RST when we
  // sent a go-away or the backlog is full.
  [[nodiscard]] Result<void> incomingLocked(std::uint32_t id);
  // Tells the peer about a protocol error (go-away), then ends the session.
  void protocolError(Error reason);

  const std::shared_ptr<transport::Stream> conn_;
  const Config config_;
  const bool client_;

  mutable std::mutex mu_;
  std::condition_variable_any session_cv_;  // accept, open slots, pings
  // Frames written: only callers of waitWritten wait here, so that the
  // writer's every batch does not wake the accept loop and other waiters.
  std::condition_variable written_cv_;
  std::condition_variable writer_cv_;  // work for the writer
  std::condition_variable watch_cv_;   // a timer or the keep-alive changed
  Signal done_;

  bool closed_ = false;
  std::optional<Error> reason_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::size_t syn_pending_ = 0;
  std::uint32_t next_id_;

  struct OutFrame {
    std::string bytes;         // a whole frame, or a data frame's header
    std::string_view payload;  // a data frame's payload, in its writer's buffer
    // Empty bytes: a frame whose writer gave up waiting, skipped.
  };
  std::deque<OutFrame> send_queue_;
  bool writing_ = false;  // the writer thread or a caller is putting frames on the byte stream
  // Frames are numbered as they are queued: those up to written_seq_ are
  // on the byte stream, those up to in_flight_seq_ are being written now
  // (equal while nobody writes), and send_queue_[i] is frame
  // in_flight_seq_ + 1 + i.
  std::uint64_t queued_seq_ = 0;
  std::uint64_t written_seq_ = 0;
  std::uint64_t in_flight_seq_ = 0;
  // A write has timed out since the byte stream last took a batch: logged
  // once per such stall.
  bool stall_logged_ = false;

  Timers timers_;
  struct PendingPing {
    bool keep_alive = false;
    bool answered = false;
  };
  std::map<std::uint32_t, PendingPing> pings_;
  std::uint32_t next_ping_id_ = 0;
  // Keep-alive: the next ping is due at next_keep_alive_; while one is out,
  // its answer is due by keep_alive_deadline_.
  Clock::time_point next_keep_alive_;
  std::optional<Clock::time_point> keep_alive_deadline_;
};

}  // namespace vonra::transport::yamux::detail
