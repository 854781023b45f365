// One accepted HTTP/1 connection, as the devstack's servers, the benchmarks'
// local service and the tests' servers read and answer it: a socket with a
// read-ahead buffer, so that a request head and whatever follows it arrive
// in few system calls and nothing read is lost between head and body.
//
// Reading and writing go through two virtual calls (plain sockets here; a
// TLS connection of a test's own overrides them). One task uses a Conn at a
// time; Abort may come from any task.
#pragma once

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

class Conn {
 public:
  // Takes the connected socket; closes it when destroyed.
  explicit Conn(int fd);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }

  // The next request head (without its blank line), parsed. The bytes after
  // it stay buffered for Read and ReadLine.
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
  // Waits until the client has closed its end (true) or `timeout_ms` passes.
  bool WaitForClose(int timeout_ms);

  // All of `data`; false once the client is gone.
  bool Write(std::string_view data) { return send(data); }
  // One chunk of a chunked body, its size line, data and line end together.
  virtual bool WriteChunk(std::string_view data);
  // Ends both directions at once; wakes a blocked read or write elsewhere.
  void Abort();

 protected:
  // What the transport under the buffer does: read up to `size` bytes (0 at
  // the end), write everything.
  virtual long receive(char* out, std::size_t size);
  virtual bool send(std::string_view data);

 private:
  bool fill();

  const int fd_;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::string head_;
};

}  // namespace vonra::http1
