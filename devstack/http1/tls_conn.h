// HTTP/1 over TLS for the servers built on this piece: a server context made
// from a certificate chain and key, and a Conn that runs the TLS handshake on
// the connection's own task at its first read or write (within the head
// time-out, when that comes first).
//
//   auto tls = http1::TLSServerContext::FromPEM(cert_pem, key_pem);
//   options.make_conn = [ctx = (*tls)->get()](int fd) {
//     return std::make_unique<http1::TLSConn>(fd, ctx);
//   };
//
// OpenSSL writes to the socket with write(2): a program whose clients may go
// away before the end ignores SIGPIPE.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http1/conn.h"

namespace vonra::http1 {

class TLSServerContext {
 public:
  // TLS 1.2 and later with the PEM chain (leaf first) and its key.
  [[nodiscard]] static Result<std::unique_ptr<TLSServerContext>> FromPEM(std::string_view cert_pem,
                                                                         std::string_view key_pem);
  ~TLSServerContext();
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TLSServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// One accepted connection over TLS. `ctx` is not owned and must outlive the
// connection (the server is stopped before its context goes).
class TLSConn final : public Conn {
 public:
  TLSConn(int fd, SSL_CTX* ctx);
  ~TLSConn() override;

 protected:
  long receive(char* out, std::size_t size) override;
  bool send(std::string_view data) override;
  bool sendChunk(std::string_view data) override;

 private:
  bool handshake(bool reading);
  // After an SSL call returned `result`: waits for what it needs and says
  // whether to call again.
  bool retry(int result, bool reading);

  SSL* ssl_;
  bool tried_ = false;
  bool ready_ = false;
};

}  // namespace vonra::http1
