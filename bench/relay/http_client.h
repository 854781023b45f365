// The benchmark's HTTP/1.1 client: raw sockets, no library between the
// figures and the wire. A response body is read whole (Content-Length,
// chunked, or up to the close), counted, and kept only up to a limit, so
// that a gigabyte passes through one fixed buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vonra::bench {

struct Reply {
  int status = 0;
  std::string content_type;
  bool chunked = false;
  std::uint64_t body_bytes = 0;
  std::string body;  // the first bytes of the body, as many as asked for
};

// "GET <target> HTTP/1.1" with Host, and "Connection: close" unless kept
// alive.
std::string GetRequest(std::string_view target, bool keep_alive);

class Connection {
 public:
  // A TCP connection to `host`:`port` (an IPv4 address), with Nagle off.
  [[nodiscard]] static Result<Connection> Open(const std::string& host, std::uint16_t port);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Result<void> Send(std::string_view bytes);
  // Reads one response, head and body; keeps the first `keep` body bytes.
  [[nodiscard]] Result<Reply> ReadReply(std::size_t keep = 4096);

 private:
  explicit Connection(int fd);
  // More bytes into the buffer; false at the end of the connection.
  [[nodiscard]] Result<bool> fill();
  [[nodiscard]] Result<std::string> readLine();
  // Passes `n` bytes (all up to the close when `n` is absent) through the
  // buffer into `reply`.
  [[nodiscard]] Result<void> readBody(Reply& reply, std::uint64_t n, std::size_t keep);
  [[nodiscard]] Result<void> readToClose(Reply& reply, std::size_t keep);

  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace vonra::bench
