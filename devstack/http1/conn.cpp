/*
 * Implements a buffered plain-socket HTTP/1 connection. Every socket call uses MSG_DONTWAIT and,
 * on EAGAIN, waits in waitReady, which is bounded by the idle time-out and, for reads, by
 * read_deadline_. ReadRequest scans buffered_ from pos_ for the blank line and pulls more bytes
 * through fill, which also drops the consumed prefix. Read, ReadBytes and ReadLine then hand out
 * the leftover bytes before touching the socket. ReadRequest and WaitForClose share read_deadline_
 * and read_timed_out_ with waitReady, which sets the flag when a reading wait runs out.
 */
#include "http1/conn.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace vonra::http1 {

Conn::Conn(int fd) : fd_(fd) {}

Conn::~Conn() {
  ::close(fd_);
}

// Returns 0 alike for end of stream, failure and a timed-out wait, so callers treat all three as
// the end; EINTR retries without waiting.
long Conn::receive(char* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(POLLIN, true)) continue;
    return 0;
  }
}

bool Conn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // so the loop returns false.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // A partial write keeps the unsent tail for the next round.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(POLLOUT, false)) continue;
    return false;
  }
  return true;
}

bool Conn::waitReady(short events, bool reading) {
  // Nothing moving for the idle time-out ends any wait; a reading wait may
  // have an earlier end of its own.
  auto until = Clock::time_point::max();
  // The idle limit restarts with each wait, so it measures time with nothing moving, not the
  // length of the whole operation.
  if (idle_timeout_.count() > 0) until = Clock::now() + idle_timeout_;
  if (reading && read_deadline_) until = std::min(until, *read_deadline_);
  for (;;) {
    int wait_ms = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up so that a deadline 0.3 ms away polls for 1 ms rather than 0; a deadline already
      // past clamps to 0 and times out at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, wait_ms);
    if (rc > 0) return true;  // ready, hung up or failed: the next call tells
    if (rc == 0) {
      if (reading) read_timed_out_ = true;
      return false;
    }
    // After a signal, the loop polls again with the time left recomputed from until.
    if (errno != EINTR) return false;
  }
}

bool Conn::fill() {
  // Compacting before each receive keeps buffered_ from growing across kept-alive requests; pos_
  // restarts at 0 to match the shifted bytes.
  buffered_.erase(0, pos_);
  pos_ = 0;
  char buf[16 * 1024];
  const long n = receive(buf, sizeof buf);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

Result<Request> Conn::ReadRequest(std::size_t max_head) {
  // The first head is timed from the start (a TLS handshake included); on a
  // kept-alive connection the next one is waited for as long as the idle
  // time-out allows, and timed from its first byte.
  read_timed_out_ = false;
  auto timeHead = [&] {
    if (head_timeout_.count() > 0) read_deadline_ = Clock::now() + head_timeout_;
  };
  read_deadline_.reset();
  // Pipelined bytes already buffered mean the next head has begun, so it is timed at once;
  // otherwise only the idle time-out bounds the wait for its first byte.
  if (!served_ || buffered_.size() > pos_) timeHead();
  // Clears the deadline on every return, so that later body reads or WaitForClose are not cut
  // short by the head's limit.
  struct DeadlineEnd {
    std::optional<Clock::time_point>& deadline;
    ~DeadlineEnd() { deadline.reset(); }
  } deadline_end{read_deadline_};

  for (;;) {
    // The search covers the whole partial head each round, so a terminator split across two
    // receives is still found.
    const std::size_t end = buffered_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      head_ = buffered_.substr(pos_, end - pos_);
      // For "GET / HTTP/1.1\r\n\r\nabc", end is 14 and pos_ becomes 18, leaving "abc" for Read.
      pos_ = end + 4;
      served_ = true;
      auto request = ParseHead(head_);
      if (!request) return Fail(Error(kMalformedHead));
      return *request;
    }
    // Checked before each fill, so buffered_ may pass max_head by up to one 16 KiB fill before
    // this fails.
    if (buffered_.size() - pos_ > max_head) return Fail(Error(kHeadTooLarge));
    const bool began = buffered_.size() > pos_;
    // A later head's clock starts at the first fill that brought its bytes.
    if (began && !read_deadline_) timeHead();
    if (fill()) continue;
    // Between requests, a wait that timed out only ends the connection;
    // within a head (or before the first) the head was not whole in time.
    if (read_timed_out_ && (began || !served_)) {
      // A client that may still wait for an answer learns why none comes;
      // one that has had an answer on this connection is only let go.
      if (!wrote_) {
        (void)Write(
            "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 23\r\nConnection: close\r\n\r\nrequest head timed out\n");
      }
      return Fail(Error(kHeadTimeout));
    }
    // A close, failure or idle time-out mid-head counts as malformed; with nothing begun it is
    // kNoRequest, including a kept-alive connection whose timed wait ran out.
    return Fail(Error(began ? kMalformedHead : kNoRequest));
  }
}

std::size_t Conn::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ < buffered_.size()) {
    const std::size_t n = std::min(buf.size(), buffered_.size() - pos_);
    std::copy_n(buffered_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // With the buffer drained, bytes go straight into the caller's buffer, bypassing buffered_.
  const long n = receive(buf.data(), buf.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string Conn::ReadBytes(std::uint64_t n) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < n) {
    // Each read is capped at the local buffer: n = 40000 asks for 16384, 16384, then 7232.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, n - out.size()));
    const std::size_t got = Read({buf, want});
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::optional<std::string> Conn::ReadLine(std::size_t limit) {
  for (;;) {
    const std::size_t eol = buffered_.find('\n', pos_);
    if (eol != std::string::npos) {
      std::string line = buffered_.substr(pos_, eol - pos_);
      pos_ = eol + 1;
      // A bare LF also ends a line; the CR is dropped before the limit check, so limit counts
      // content bytes only.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) return std::nullopt;
      return line;
    }
    // A tail of more than limit + 1 bytes with no LF can never become an allowed line, so it is
    // refused without reading more.
    if (buffered_.size() - pos_ > limit + 1 || !fill()) return std::nullopt;
  }
}

bool Conn::WaitForClose(int timeout_ms) {
  read_timed_out_ = false;
  read_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[512];
  // Drains until receive returns 0, whether from a close, a failure or the deadline.
  while (receive(buf, sizeof buf) > 0) {
  }
  read_deadline_.reset();
  // True for any end not caused by a time-out, so a failed read also counts as closed.
  return !read_timed_out_;
}

bool Conn::sendChunk(std::string_view data) {
  char size_line[24];
  const auto size_len = static_cast<std::size_t>(
      fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", data.size()).size);
  static constexpr char kLineEnd[] = "\r\n";
  iovec parts[3] = {{size_line, size_len},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>(kLineEnd), 2}};
  std::span<iovec> left(parts);
  while (!left.empty()) {
    msghdr msg{};
    msg.msg_iov = left.data();
    msg.msg_iovlen = left.size();
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(POLLOUT, false)) continue;
      return false;
    }
    auto sent = static_cast<std::size_t>(n);
    // Drops the parts sent whole: with parts of 5, 300 and 2 bytes and n = 100, the size line goes
    // and 205 data bytes remain.
    while (!left.empty() && sent >= left.front().iov_len) {
      sent -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + sent;
      left.front().iov_len -= sent;
    }
  }
  return true;
}

// Only shuts the socket down, leaving fd_ open for the destructor to close.
void Conn::Abort() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace vonra::http1
