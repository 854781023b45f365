// A small real HTTP/1.1 server on a loopback port for the client's tests, plain
// or over TLS, whose handler writes the raw answer bytes itself — so a test can
// send exactly the redirects, chunks and stalls it needs, and can see exactly
// the request head the client sent. One request per connection. It stands on
// the devstack's HTTP/1 server piece (listener, request head reading).
//
// It listens on 127.0.0.1 at a free port unless told otherwise: on another
// IPv4 address, on ::1 alone, or on a given port (a local service's own
// port), and can leave a large request body to the handler to read as it
// arrives.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "http1/server.h"
#include "http1/tls_conn.h"
#include "support/certs.h"

namespace vonra::support {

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
    bool Write(std::string_view data) { return conn_.Write(data); }
    // With Listen::stream_body: the next bytes of the request body, at most
    // buf.size(); 0 once Content-Length bytes were read or the peer ended.
    std::size_t ReadBody(std::span<char> buf) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body_left_));
      if (want == 0) return 0;
      const std::size_t n = conn_.Read(buf.first(want));
      body_left_ -= n;
      return n;
    }
    // Waits until the client closes its end of the connection (true) or
    // `limit` passes (false). Bytes it still sends are read and dropped.
    bool WaitForClose(std::chrono::milliseconds limit) {
      return conn_.WaitForClose(static_cast<int>(limit.count()));
    }
    // A complete answer with Content-Length; the connection then closes.
    bool Respond(int status, std::string_view extra_headers, std::string_view body) {
      return Write("HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) +
                   "Content-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + std::string(body));
    }

   private:
    friend class TestServer;
    explicit Conn(http1::Conn& conn) : conn_(conn) {}
    http1::Conn& conn_;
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
      // OpenSSL writes with write(2): a client gone before the close_notify
      // must not end the test program.
      ::signal(SIGPIPE, SIG_IGN);
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert->get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx_, cert->key.get()) != 1) {
        throw std::runtime_error("test server: TLS setup failed");
      }
    }
    const std::string address =
        (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(listen.port);
    http1::ServerOptions options{.address = address, .backlog = 128, .nodelay = true};
    if (ctx_ != nullptr) {
      options.make_conn = [ctx = ctx_](int fd) -> std::unique_ptr<http1::Conn> {
        return std::make_unique<http1::TLSConn>(fd, ctx);
      };
    }
    auto server = http1::Server::Start(std::move(options), [this](http1::Conn& c) { serve(c); });
    if (!server) {
      if (ctx_ != nullptr) SSL_CTX_free(ctx_);
      throw std::runtime_error("test server: " + server.error().Message());
    }
    server_ = std::move(*server);
  }

  ~TestServer() {
    server_->Stop();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::uint16_t Port() const { return server_->Port(); }
  std::string URL(std::string_view path) const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://" +
           (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(Port()) + std::string(path);
  }
  // Handlers that hold a connection open poll this to let the server end.
  bool Stopping() const { return server_->Stopping(); }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(http1::Conn& conn) {
    auto head = conn.ReadRequest(1 << 20);
    if (!head) return;
    SeenRequest request;
    request.method = head->method;
    request.target = head->target;
    std::string_view lines = conn.Head();
    lines.remove_prefix(std::min(lines.size(), lines.find("\r\n") + 2));
    while (!lines.empty()) {
      const std::size_t eol = std::min(lines.size(), lines.find("\r\n"));
      request.header_lines.emplace_back(lines.substr(0, eol));
      lines.remove_prefix(std::min(lines.size(), eol + 2));
    }
    if (const std::string* length = head->Header("Content-Length")) {
      request.content_length = http1::ParseContentLength(*length).value_or(0);
    }
    Conn answer(conn);
    if (stream_body_) {
      answer.body_left_ = request.content_length;
    } else {
      request.body = conn.ReadBytes(request.content_length);
      if (request.body.size() < request.content_length) return;
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(request);
    }
    handler_(request, answer);
  }

  Handler handler_;
  const bool stream_body_ = false;
  const std::string host_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<http1::Server> server_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vonra::support
