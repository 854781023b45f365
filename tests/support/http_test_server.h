// A small real HTTP/1.1 server on a loopback port for the client's tests, plain
// or over TLS, whose handler writes the raw answer bytes itself — so a test can
// send exactly the redirects, chunks and stalls it needs, and can see exactly
// the request head the client sent. One request per connection.
//
// It listens on 127.0.0.1 at a free port unless told otherwise: on ::1 alone,
// or on a given port (a local service's own port), and can leave a large
// request body to the handler to read as it arrives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/certs.h"
#include "support/poll.h"

namespace vonra::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::string> header_lines;  // as received, without CRLF
  std::string body;                       // empty with Listen::stream_body
  std::uint64_t content_length = 0;

  // Whether the head holds exactly this field line ("Accept: */*").
  bool HasLine(std::string_view line) const {
    return std::find(header_lines.begin(), header_lines.end(), line) != header_lines.end();
  }
  // Whether the head holds a field of this name, letter case ignored.
  bool HasField(std::string_view name) const {
    return std::any_of(header_lines.begin(), header_lines.end(), [&](const std::string& l) {
      return l.size() > name.size() && l[name.size()] == ':' &&
             EqualFoldASCII(std::string_view(l).substr(0, name.size()), name);
    });
  }
};

class TestServer {
 public:
  // One accepted connection; the handler answers through it.
  class Conn {
   public:
    bool Write(std::string_view data) {
      while (!data.empty()) {
        int n = ssl_ != nullptr
                    ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // With Listen::stream_body: the next bytes of the request body, at most
    // buf.size(); 0 once Content-Length bytes were read or the peer ended.
    std::size_t ReadBody(std::span<char> buf) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body_left_));
      if (want == 0) return 0;
      std::size_t n = 0;
      if (!pending_.empty()) {
        n = std::min(want, pending_.size());
        std::copy_n(pending_.data(), n, buf.data());
        pending_.erase(0, n);
      } else {
        int got = readSome(*this, buf.data(), static_cast<int>(want));
        n = got > 0 ? static_cast<std::size_t>(got) : 0;
      }
      body_left_ -= n;
      return n;
    }
    // Waits until the client closes its end of the connection (true) or
    // `limit` passes (false). Bytes it still sends are read and dropped.
    bool WaitForClose(std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
      }
      return false;
    }
    // A complete answer with Content-Length; the connection then closes.
    bool Respond(int status, std::string_view extra_headers, std::string_view body) {
      return Write("HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) +
                   "Content-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + std::string(body));
    }

   private:
    friend class TestServer;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string pending_;  // body bytes read with the head
    std::uint64_t body_left_ = 0;
  };

  using Handler = std::function<void(const SeenRequest&, Conn&)>;

  struct Listen {
    std::string address = "127.0.0.1";  // another IPv4 address, or "::1" (then IPv6 only)
    std::uint16_t port = 0;             // 0: a free one
    // The handler reads the request body itself (Conn::ReadBody), so that a
    // large upload is never held whole.
    bool stream_body = false;
  };

  // Plain HTTP; with `cert`, HTTPS with that certificate and key.
  explicit TestServer(Handler handler, const support::Cert* cert = nullptr)
      : TestServer(std::move(handler), Listen{}, cert) {}

  // Throws std::runtime_error when it cannot listen (a port that is taken).
  TestServer(Handler handler, Listen listen, const support::Cert* cert = nullptr)
      : handler_(std::move(handler)), stream_body_(listen.stream_body), host_(listen.address) {
    if (cert != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert->get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx_, cert->key.get()) != 1) {
        throw std::runtime_error("test server: TLS setup failed");
      }
    }
    const bool v6 = listen.address == "::1";
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // A fixed port is bound again by the next test while the last one's
    // connections linger in TIME_WAIT.
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
      ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(listen.port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      if (::inet_pton(AF_INET, listen.address.c_str(), &a->sin_addr) != 1) {
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      }
      a->sin_port = htons(listen.port);
      len = sizeof *a;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::string why = std::strerror(errno);
      ::close(listen_fd_);
      if (ctx_ != nullptr) SSL_CTX_free(ctx_);
      throw std::runtime_error("test server: cannot listen on " + listen.address + " port " +
                               std::to_string(listen.port) + ": " + why);
    }
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_)
      t.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::uint16_t Port() const { return port_; }
  std::string URL(std::string_view path) const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://" +
           (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(port_) + std::string(path);
  }
  // Handlers that hold a connection open poll this to let the server end.
  bool Stopping() const { return stopping_; }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Conn conn;
    conn.fd_ = fd;
    if (ctx_ != nullptr) {
      conn.ssl_ = SSL_new(ctx_);
      SSL_set_fd(conn.ssl_, fd);
      if (SSL_accept(conn.ssl_) != 1) {
        finish(conn);
        return;
      }
    }
    SeenRequest request;
    if (readRequest(conn, request, stream_body_)) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(request);
      }
      handler_(request, conn);
    }
    finish(conn);
  }

  void finish(Conn& conn) {
    if (conn.ssl_ != nullptr) {
      SSL_shutdown(conn.ssl_);
      SSL_free(conn.ssl_);
    }
    ::shutdown(conn.fd_, SHUT_WR);
    std::lock_guard lock(mu_);
    std::erase(open_fds_, conn.fd_);
    ::close(conn.fd_);
  }

  static int readSome(Conn& conn, char* buf, int size) {
    return conn.ssl_ != nullptr ? SSL_read(conn.ssl_, buf, size)
                                : static_cast<int>(::recv(conn.fd_, buf, size, 0));
  }

  static bool readRequest(Conn& conn, SeenRequest& out, bool stream_body) {
    std::string data;
    char buf[16384];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = readSome(conn, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, end);
    std::string rest = data.substr(end + 4);
    std::size_t pos = 0;
    std::uint64_t content_length = 0;
    bool first = true;
    while (pos <= head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (first) {
        first = false;
        std::size_t a = line.find(' ');
        std::size_t b = line.rfind(' ');
        out.method = line.substr(0, a);
        out.target = line.substr(a + 1, b - a - 1);
        continue;
      }
      out.header_lines.push_back(line);
      constexpr std::string_view kLengthField = "content-length:";
      if (EqualFoldASCII(std::string_view(line).substr(0, kLengthField.size()), kLengthField))
        content_length = std::stoull(line.substr(kLengthField.size()));
    }
    out.content_length = content_length;
    if (stream_body) {
      conn.pending_ = std::move(rest);
      conn.body_left_ = content_length;
      return true;
    }
    while (rest.size() < content_length) {
      int n = readSome(conn, buf, sizeof buf);
      if (n <= 0) return false;
      rest.append(buf, static_cast<std::size_t>(n));
    }
    out.body = rest.substr(0, content_length);
    return true;
  }

  Handler handler_;
  const bool stream_body_ = false;
  const std::string host_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<SeenRequest> seen_;
};

// Polls `done` until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return support::Eventually(done, limit);
}

}  // namespace vonra::testing
