// A loopback TCP or Unix socket connection made by another user of this
// machine: a child process that becomes `nobody` (uid 65534) before it
// creates its socket, as another local user's program would. Only root may change its user, so
// tests check Possible() first and skip otherwise.
//
//   if (!support::OtherUserConnection::Possible()) GTEST_SKIP() << "needs root";
//   support::OtherUserConnection stranger(port);
//   ... accept and judge the connection ...
//   EXPECT_EQ(stranger.Wait(), support::OtherUserConnection::kEndedWithoutData);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/poll.h"

namespace vonra::support {

class OtherUserConnection {
 public:
  static constexpr uid_t kNobody = 65534;

  // What the child saw, as its exit status.
  enum Outcome {
    kEndedWithoutData = 0,  // the connection was closed before any byte came
    kGotData = 2,           // bytes arrived: it was served
    kConnectFailed = 3,
    kSetUserFailed = 4,
    kNotFinished = 100,  // still running at the deadline (it is killed)
  };

  static bool Possible() { return ::geteuid() == 0; }

  // Connects to 127.0.0.1:`port` from a child running as `uid`, over an
  // IPv4 socket or (ipv6_socket) an IPv6 socket to the IPv4-mapped address.
  // The child then reads until the connection ends.
  explicit OtherUserConnection(std::uint16_t port, bool ipv6_socket = false, uid_t uid = kNobody) {
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls are allowed in a process with threads.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kSetUserFailed);
    const int fd = ::socket(ipv6_socket ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const bool connected =
        fd >= 0 && (ipv6_socket ? ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                                : ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4)) == 0;
    if (!connected) ::_exit(kConnectFailed);
    char byte;
    for (;;) {
      ssize_t n = ::read(fd, &byte, 1);
      if (n > 0) ::_exit(kGotData);
      if (n == 0 || errno != EINTR) ::_exit(kEndedWithoutData);
    }
  }
  // Connects to the Unix socket at `path` from a child running as `uid`,
  // writes `request` and reads until the connection ends.
  OtherUserConnection(const std::string& path, std::string_view request, uid_t uid = kNobody) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kSetUserFailed);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(kConnectFailed);
    }
    // A refused connection may be gone before the request is written.
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte;
    for (;;) {
      ssize_t n = ::read(fd, &byte, 1);
      if (n > 0) ::_exit(kGotData);
      if (n == 0 || errno != EINTR) ::_exit(kEndedWithoutData);
    }
  }
  ~OtherUserConnection() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherUserConnection(const OtherUserConnection&) = delete;
  OtherUserConnection& operator=(const OtherUserConnection&) = delete;

  bool Started() const { return pid_ > 0; }

  // Waits for the child to end, at most `wait`.
  Outcome Wait(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    Eventually(
        [&] {
          if (pid_ <= 0 || reaped_) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          reaped_ = true;
          outcome_ = WIFEXITED(status) ? static_cast<Outcome>(WEXITSTATUS(status)) : kNotFinished;
          return true;
        },
        wait);
    return outcome_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Outcome outcome_ = kNotFinished;
};

}  // namespace vonra::support
