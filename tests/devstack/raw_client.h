// A raw HTTP/1 client for the devstack servers' tests: bytes out exactly as
// the test writes them, bytes in exactly as the server sent them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace vonra::devstack::testing {

// A client connection on a plain socket, or TLS over it (the certificate is
// not checked: the server under test is the one the test started). Reading
// gives up after a minute without a byte, so that a server that never lets
// go fails the test instead of hanging it.
class Client {
 public:
  Client(std::uint16_t port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (tls && connected_) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    if (ssl_ != nullptr) {
      return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
    }
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // Ends the sending direction (after TLS's close_notify); reading goes on.
  void ShutdownWrite() {
    if (ssl_ != nullptr) (void)SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Everything until the server closes the connection (or the guard ends
  // the wait).
  std::string ReadAll() { return ReadUntil({}); }
  // What has arrived once `text` is among it (or the connection ended).
  std::string ReadUntil(std::string_view text) {
    char buf[4096];
    while (text.empty() || got_.find(text) == std::string::npos) {
      const long n =
          ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The guard shows as a read that would block; anything else is the
      // server's end of the connection (a close, a reset).
      ended_ = ssl_ != nullptr ? SSL_get_error(ssl_, static_cast<int>(n)) != SSL_ERROR_WANT_READ
                               : n == 0 || errno != EAGAIN;
      break;
    }
    return got_;
  }
  // Whether the server has ended the connection (seen by the last read).
  bool Ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string got_;
};

}  // namespace vonra::devstack::testing
