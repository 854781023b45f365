// One accepted HTTP/1 connection, as the devstack's servers, the benchmarks'
// local service and the tests' servers read and answer it: a socket with a
// read-ahead buffer, so that a request head and whatever follows it arrive
// in few system calls and nothing read is lost between head and body.
//
// Reading and writing go through virtual calls (plain sockets here; the TLS
// connection overrides them). One task uses a Conn at a time, except that one
// task may read while another writes; Abort may come from any task.
//
// A client is not waited for without end: with time-outs set (the server
// sets them), a request head must arrive whole within the head time-out,
// and any other wait on the client — for the next request on a kept-alive
// connection, for body bytes, for room to write — ends when nothing moves
// for the idle time-out. A wait that ends so reads as the end of the
// connection (a failed write, a short read).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http1/request.h"

namespace vonra::http1 {

// The client closed the connection before a request began.
inline const ErrorKind kNoRequest{"connection closed before a request"};
// The head grew past the limit without its blank line.
inline const ErrorKind kHeadTooLarge{"request head too large"};
// The head's lines are not a request.
inline const ErrorKind kMalformedHead{"malformed request"};
// The head did not arrive whole in time (answered with 408 already where
// that was still possible).
inline const ErrorKind kHeadTimeout{"request head timed out"};

class Conn {
 public:
  // Takes the connected socket; closes it when destroyed.
  explicit Conn(int fd);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }

  // The limits on waiting for the client (see above); zero means none, as
  // for a Conn nobody limits.
  void SetTimeouts(std::chrono::milliseconds head, std::chrono::milliseconds idle) {
    head_timeout_ = head;
    idle_timeout_ = idle;
  }

  // The next request head (without its blank line), parsed. The bytes after
  // it stay buffered for Read and ReadLine. The first request's head, and a
  // later one's from its first byte, must be whole within the head time-out
  // and never stall for the idle time-out. A head that is late fails with
  // kHeadTimeout, after a 408 answer if nothing has been written on the
  // connection yet (after an answer, a 408 could be taken for the answer to
  // the request the client is about to send, so the connection is only
  // closed). A kept-alive connection on which no next request begins within
  // the idle time-out fails with kNoRequest, silently.
  [[nodiscard]] Result<Request> ReadRequest(std::size_t max_head = 64 * 1024);
  // The raw head text of the last ReadRequest.
  const std::string& Head() const { return head_; }

  // Up to buf.size() bytes, the buffered ones first; 0 at the end of the
  // connection (or a failed read).
  std::size_t Read(std::span<char> buf);
  // Exactly `n` bytes, fewer only when the connection ends first.
  std::string ReadBytes(std::uint64_t n);
  // A line ending in LF (without CR LF), at most `limit` bytes long; nothing
  // at the end of the connection or for a longer line.
  std::optional<std::string> ReadLine(std::size_t limit);
  // Waits until the client has closed its end (true) or `timeout_ms` passes
  // (or the idle time-out, when that is shorter). Bytes still sent are read
  // and dropped.
  bool WaitForClose(int timeout_ms);

  // All of `data`; false once the client is gone.
  bool Write(std::string_view data) {
    wrote_ = true;
    return send(data);
  }
  // One chunk of a chunked body, its size line, data and line end together.
  bool WriteChunk(std::string_view data) {
    wrote_ = true;
    return sendChunk(data);
  }
  // Ends both directions at once; wakes a blocked read or write elsewhere.
  void Abort();

 protected:
  // What the transport under the buffer does: read up to `size` bytes (0 at
  // the end, on a failure or when the wait for them timed out), write
  // everything, write a chunk.
  virtual long receive(char* out, std::size_t size);
  virtual bool send(std::string_view data);
  virtual bool sendChunk(std::string_view data);

  // Waits until the socket is ready for `events` (POLLIN, POLLOUT), a
  // hang-up or an error: false when the wait's limit passed first (a
  // reading wait, `reading`, also ends at the read deadline and then marks
  // the read as timed out) or the wait failed.
  bool waitReady(short events, bool reading);

 private:
  using Clock = std::chrono::steady_clock;

  bool fill();

  const int fd_;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::string head_;

  std::chrono::milliseconds head_timeout_{0};
  std::chrono::milliseconds idle_timeout_{0};
  // Reading waits end here too while it is set (a head's or WaitForClose's
  // limit); set and read by the reading task only.
  std::optional<Clock::time_point> read_deadline_;
  bool read_timed_out_ = false;
  bool served_ = false;             // a request head has been read before
  std::atomic<bool> wrote_{false};  // something was written to the client
};

}  // namespace vonra::http1
