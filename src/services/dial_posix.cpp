#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/dial.h"

namespace vonra::services {
namespace {

using Clock = std::chrono::steady_clock;

// The system's text for `err` in lower case ("connection refused"), as the
// relay's and other tools' messages print it.
std::string errText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// "127.0.0.1:22" or "[::1]:22", as Go names the address it dialled.
std::string addressText(const addrinfo& ai) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ai.ai_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return fmt::format("{}:{}", host, port);
}

// Connects one socket to one address before `deadline`; returns the
// connected descriptor (blocking again) or the reason it failed.
Result<int> connectBefore(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  auto fail = [fd](std::string what) -> Result<int> {
    ::close(fd);
    return Fail(Error(std::move(what)));
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(fmt::format("connect: {}", errText(errno)));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(fmt::format("poll: {}", std::strerror(errno)));
      if (rc == 0) return fail("i/o timeout");
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("connect: {}", errText(err)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Result<std::shared_ptr<transport::SocketStream>> DialTimeout(const std::string& host,
                                                             const std::string& port,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  Error last = Errorf("dial tcp {}:{}: no suitable address", host, port);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectBefore(*ai, deadline);
    if (fd) return transport::AdoptSocket(*fd);
    last = Errorf("dial tcp {}: {}", addressText(*ai), fd.error().Message());
    if (Clock::now() >= deadline) break;
  }
  return Fail(last);
}

}  // namespace vonra::services
