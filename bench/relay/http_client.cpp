/*
 * Speaks the client side of HTTP/1.1 over one blocking IPv4 socket. Open connects, Send writes a
 * request such as the one GetRequest builds, and ReadReply parses the status line and fields, then
 * reads the body in one of three ways: chunked, by Content-Length, or up to the close. Every read
 * goes through one fixed buffer whose unread bytes lie between begin_ and end_. readLine and
 * readBody consume from it and call fill for more, so bytes past one reply stay there for the next
 * on a kept-alive connection.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.h"
#include "transport/tcp.h"

namespace vonra::bench {
namespace {

// The buffer never grows; kMaxLine is well below kBuffer, so a line within the limit always fits
// once fill has moved unread bytes to the front.
constexpr std::size_t kBuffer = 256 * 1024;
constexpr std::size_t kMaxLine = 16 * 1024;

const Error kBrokenOff("the body broke off");

}  // namespace

std::string GetRequest(std::string_view target, bool keep_alive) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench_relay\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  r += "\r\n";
  return r;
}

Connection::Connection(int fd) : fd_(fd), buf_(kBuffer) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      begin_(other.begin_),
      end_(other.end_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    begin_ = other.begin_;
    end_ = other.end_;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> Connection::Open(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail(Errorf("connect {}:{}: not an IPv4 address", host, port));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  // Owning the socket from here on means each failure return below closes it through the
  // destructor.
  Connection c(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connect interrupted by a signal is tried again; any other error ends Open.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return Fail(Errorf("connect {}:{}: {}", host, port, std::strerror(errno)));
  }
  return c;
}

Result<void> Connection::Send(std::string_view bytes) {
  return transport::SendAll(fd_, bytes);
}

// Indexes go back to 0 once all was read, so the move below happens only when the tail is full
// with bytes still unread, e.g. begin_ 200000, end_ 262144: 62144 bytes move to the front, end_
// becomes 62144. recv returning 0 means the peer closed, reported as false.
Result<bool> Connection::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {  // make room: move what is unread to the front
    std::copy(buf_.begin() + static_cast<long>(begin_), buf_.begin() + static_cast<long>(end_),
              buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("recv: {}", std::strerror(errno)));
    end_ += static_cast<std::size_t>(n);
    return n > 0;
  }
}

// Looks only at unread bytes for '\n' and drops a trailing CR, so CRLF and bare LF lines both come
// back without their ending; each miss calls fill once.
Result<std::string> Connection::readLine() {
  for (;;) {
    std::string_view unread(buf_.data() + begin_, end_ - begin_);
    if (std::size_t nl = unread.find('\n'); nl != std::string_view::npos) {
      std::string line(unread.substr(0, nl));
      begin_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Fails once more than kMaxLine unread bytes hold no newline, before the buffer can fill up
    // with one line.
    if (unread.size() > kMaxLine) return Fail(Error("line too long"));
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(Error("connection closed in the middle of a line"));
  }
}

// Consumes exactly `n` bytes, counting every one in body_bytes but copying only while the body is
// shorter than `keep`; e.g. keep 4096 and 10000 bytes buffered: all 10000 are passed, 4096 kept.
// The peer closing early is kBrokenOff.
Result<void> Connection::readBody(Reply& reply, std::uint64_t n, std::size_t keep) {
  while (n > 0) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(kBrokenOff);
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
    if (reply.body.size() < keep) {
      reply.body.append(buf_.data() + begin_, std::min(take, keep - reply.body.size()));
    }
    begin_ += take;
    reply.body_bytes += take;
    n -= take;
  }
  return Ok();
}

// The end of the connection is the end of the body here, so a close returns Ok; each buffer load
// goes through readBody.
Result<void> Connection::readToClose(Reply& reply, std::size_t keep) {
  for (;;) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
    }
    if (auto r = readBody(reply, end_ - begin_, keep); !r) return r;
  }
}

Result<Reply> Connection::ReadReply(std::size_t keep) {
  Reply reply;
  auto status_line = readLine();
  if (!status_line) return Fail(Wrap("response head", status_line.error()));
  // "HTTP/1.1 200 OK"
  std::string_view line = *status_line;
  // Twelve characters at least, so that positions 9 to 11 hold the code, e.g. "HTTP/1.1 200" gives
  // 200.
  if (!line.starts_with("HTTP/1.") || line.size() < 12) {
    return Fail(Errorf("response head: not a status line: {:?}", line.substr(0, 80)));
  }
  std::from_chars(line.data() + 9, line.data() + 12, reply.status);
  std::optional<std::uint64_t> length;
  for (;;) {
    auto field = readLine();
    if (!field) return Fail(Wrap("response head", field.error()));
    if (field->empty()) break;
    std::string_view f = *field;
    std::size_t colon = f.find(':');
    // Fields without a colon are skipped; a repeated field overwrites the earlier value.
    if (colon == std::string_view::npos) continue;
    std::string_view name = f.substr(0, colon);
    std::string_view value = TrimBlanks(f.substr(colon + 1));
    if (EqualFoldASCII(name, "Content-Type")) reply.content_type = value;
    if (EqualFoldASCII(name, "Transfer-Encoding")) reply.chunked = EqualFoldASCII(value, "chunked");
    if (EqualFoldASCII(name, "Content-Length")) {
      std::uint64_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      length = n;
    }
  }

  // Checked first, so chunked framing wins when Content-Length is sent too.
  if (reply.chunked) {
    for (;;) {
      auto size_line = readLine();
      if (!size_line) return Fail(Wrap("chunk", size_line.error()));
      std::uint64_t size = 0;
      // Sizes are hex, and parsing stops at the first non-hex character, so "1a;x=y" reads as 26.
      auto [end, ec] =
          std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
      if (ec != std::errc() || end == size_line->data()) {
        return Fail(Errorf("chunk: bad size line {:?}", *size_line));
      }
      if (size == 0) break;
      if (auto r = readBody(reply, size, keep); !r) return Fail(Wrap("chunk", r.error()));
      // Each chunk's data ends with a CRLF, which readLine returns as an empty line.
      auto crlf = readLine();
      if (!crlf || !crlf->empty()) return Fail(Error("chunk: no line end after the data"));
    }
    for (;;) {  // trailer fields, up to the empty line
      auto trailer = readLine();
      if (!trailer) return Fail(Wrap("trailer", trailer.error()));
      if (trailer->empty()) break;
    }
  } else if (length) {
    if (auto r = readBody(reply, *length, keep); !r) return Fail(r.error());
  } else if (auto r = readToClose(reply, keep); !r) {
    return Fail(r.error());
  }
  return reply;
}

}  // namespace vonra::bench
