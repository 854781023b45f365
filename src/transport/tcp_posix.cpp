// POSIX: descriptors, a Unix socket pair, and a non-blocking connect
// waited for with poll.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "transport/socket_address.h"
#include "transport/socket_system.h"
#include "transport/tcp.h"

namespace vonra::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The errno default is read at the call, so the call must come before anything else that could
// change errno.
Error sysError(std::string_view what, int err = errno) {
  return Errorf("{}: {}", what, std::strerror(err));
}

// Connects one socket to one address before `deadline`; returns the
// connected descriptor (blocking again) or the reason it failed.
Result<int> connectBefore(const addrinfo& ai, Clock::time_point deadline) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait can be bounded by poll.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  // Closes fd on every failure from here on; the descriptor is handed out only when the connection
  // succeeds.
  auto fail = [fd](std::string what) -> Result<int> {
    ::close(fd);
    return Fail(Error(std::move(what)));
  };
  // A connect that completes at once skips the wait entirely.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(fmt::format("connect: {}", SocketErrorText(errno)));
    for (;;) {
      // Recomputed on each pass so that a retry after EINTR waits only for the time left, not a
      // fresh full timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(fmt::format("poll: {}", std::strerror(errno)));
      if (rc == 0) return fail("i/o timeout");
      break;
    }
    // POLLOUT only means the attempt finished; SO_ERROR tells a success from a refusal or an
    // unreachable host.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("connect: {}", SocketErrorText(err)));
  }
  // Back to blocking, because Read and SendAll assume calls that wait rather than fail with
  // EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Disables Nagle's algorithm so small writes go out at once; a failure here is ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class FdStream final : public SocketStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  // The descriptor is closed only here, when the last reference goes. Close and Abort only shut it
  // down, so a reader they wake still holds a valid descriptor.
  ~FdStream() override { ::close(fd_); }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // After Abort's shutdown, recv returns 0; aborted_ tells that apart from the peer's
        // orderly end, which gives kEOF.
        if (aborted_) return Fail(Error("read: connection aborted"));
        return Fail(Error(kEOF));
      }
      if (errno == EINTR) continue;
      return Fail(sysError("read"));
    }
  }

  Result<void> Write(std::string_view data) override { return SendAll(fd_, data); }

  Result<void> Close() override {
    // ENOTCONN, meaning the connection is already gone, counts as success.
    if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) return Fail(sysError("close"));
    return Ok();
  }

  void Abort() override {
    // The flag is set before shutdown so that the reader it wakes already sees it.
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  Result<TCPAddr> LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Fail(sysError("local address"));
    }
    return TCPAddrOf(ss, "local address");
  }

  Result<TCPAddr> RemoteAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Fail(sysError("remote address"));
    }
    return TCPAddrOf(ss, "remote address");
  }

 private:
  const int fd_;
  std::atomic<bool> aborted_{false};
};

class Listener final : public TCPListener {
 public:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~Listener() override { ::close(fd_); }

  std::uint16_t Port() const override { return port_; }

  Result<std::shared_ptr<SocketStream>> Accept() override {
    for (;;) {
      // Checked before each accept, so an Accept after Close fails without blocking.
      if (closed_) return Fail(Error("accept: listener closed"));
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_shared<FdStream>(fd);
      }
      // EINTR and ECONNABORTED (a client that gave up while it was queued) just retry.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Close's shutdown makes a blocked accept fail; closed_ turns that failure into the
      // listener-closed message.
      if (closed_) return Fail(Error("accept: listener closed"));
      return Fail(sysError("accept"));
    }
  }

  void Close() override {
    closed_ = true;
    // Wakes a thread blocked in accept on Linux; the descriptor stays valid
    // until the listener is destroyed.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<void> SendAll(SocketHandle fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE. A partial send
    // drops only the bytes it took, and the loop sends the rest.
    ssize_t n = ::send(static_cast<int>(fd), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::shared_ptr<SocketStream> AdoptSocket(SocketHandle fd) {
  return std::make_shared<FdStream>(static_cast<int>(fd));
}

Result<std::shared_ptr<SocketStream>> DialTCP(const std::string& host, const std::string& port,
                                              std::chrono::milliseconds timeout) {
  // One deadline covers every address tried; the lookup itself has no timeout and is not bounded
  // by it.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("dial tcp: lookup {}: {}", host, LookupErrorText(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // This message is kept only when the lookup returns no entries. Otherwise each failed address
  // replaces it, so the error names the last address tried.
  Error last = Errorf("dial tcp {}:{}: no suitable address", host, port);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectBefore(*ai, deadline);
    if (fd) return std::make_shared<FdStream>(*fd);
    last = Errorf("dial tcp {}: {}", AddressText(ai->ai_addr), fd.error().Message());
    // Once the deadline has passed, the remaining addresses are not tried; they would only time
    // out at once.
    if (Clock::now() >= deadline) break;
  }
  return Fail(last);
}

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(std::string_view host,
                                                         std::uint16_t port) {
  // Built before parsing so that every error carries the "listen tcp host:port" prefix.
  const std::string where = ListenWhere(host, port);
  const auto ip = ParseIP(host);
  if (!ip) return Fail(Errorf("{}: not an IP address", where));
  sockaddr_storage addr{};
  socklen_t len = SocketAddress(*ip, port, addr);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError(where));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname rewrites addr with the real binding, so a request for port 0 reports the port the
  // kernel chose (for example 40123) through Port().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error err = sysError(where);
    ::close(fd);
    return Fail(err);
  }
  return std::unique_ptr<TCPListener>(new Listener(fd, BoundPort(addr)));
}

Result<std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>> SocketPair() {
  int fds[2];
  // These are Unix sockets, so LocalAddr and RemoteAddr on the pair fail with "not a TCP
  // connection".
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(sysError("socketpair"));
  }
  return std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>{
      std::make_shared<FdStream>(fds[0]), std::make_shared<FdStream>(fds[1])};
}

}  // namespace vonra::transport
