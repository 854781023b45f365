#include "http1/conn.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "transport/tcp.h"

namespace vonra::http1 {

Conn::Conn(int fd) : fd_(fd) {}

Conn::~Conn() {
  ::close(fd_);
}

long Conn::receive(char* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n >= 0) return n;
    if (errno != EINTR) return 0;
  }
}

bool Conn::send(std::string_view data) {
  return transport::SendAll(fd_, data).has_value();
}

bool Conn::fill() {
  buffered_.erase(0, pos_);
  pos_ = 0;
  char buf[16 * 1024];
  const long n = receive(buf, sizeof buf);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

Result<Request> Conn::ReadRequest(std::size_t max_head) {
  for (;;) {
    const std::size_t end = buffered_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      head_ = buffered_.substr(pos_, end - pos_);
      pos_ = end + 4;
      auto request = ParseHead(head_);
      if (!request) return Fail(Error(kMalformedHead));
      return *request;
    }
    if (buffered_.size() - pos_ > max_head) return Fail(Error(kHeadTooLarge));
    const bool began = buffered_.size() > pos_;
    if (!fill()) return Fail(Error(began ? kMalformedHead : kNoRequest));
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
  const long n = receive(buf.data(), buf.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string Conn::ReadBytes(std::uint64_t n) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < n) {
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
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) return std::nullopt;
      return line;
    }
    if (buffered_.size() - pos_ > limit + 1 || !fill()) return std::nullopt;
  }
}

bool Conn::WaitForClose(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    if (receive(buf, sizeof buf) <= 0) return true;
  }
  return false;
}

bool Conn::WriteChunk(std::string_view data) {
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
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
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

void Conn::Abort() {
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace vonra::http1
