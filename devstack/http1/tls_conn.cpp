#include "http1/tls_conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <climits>

namespace vonra::http1 {
namespace {

std::string lastOpenSSLError() {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

Result<std::unique_ptr<TLSServerContext>> TLSServerContext::FromPEM(std::string_view cert_pem,
                                                                    std::string_view key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(Errorf("TLS context: {}", lastOpenSSLError()));
  std::unique_ptr<TLSServerContext> owner(new TLSServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    return Fail(Errorf("TLS certificate: {}", lastOpenSSLError()));
  }
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Fail(Errorf("TLS certificate chain: {}", lastOpenSSLError()));
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error

  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  const bool key_ok = pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) == 1 &&
                      SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(pkey);
  if (!key_ok) return Fail(Errorf("TLS key: {}", lastOpenSSLError()));
  return owner;
}

TLSServerContext::~TLSServerContext() {
  SSL_CTX_free(ctx_);
}

TLSConn::TLSConn(int fd, SSL_CTX* ctx) : Conn(fd), ssl_(SSL_new(ctx)) {
  // OpenSSL reads and writes the socket itself: non-blocking, so that every
  // wait for the client is one of ours, with its time limit.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl_, fd);
}

TLSConn::~TLSConn() {
  // The close_notify goes out if the socket takes it at once; nobody waits.
  if (ready_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();  // nothing left for the next connection on this task
}

bool TLSConn::sendChunk(std::string_view data) {
  return send(fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n");
}

bool TLSConn::retry(int result, bool reading) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return waitReady(POLLIN, reading);
    case SSL_ERROR_WANT_WRITE:
      return waitReady(POLLOUT, reading);
    default:
      return false;
  }
}

long TLSConn::receive(char* out, std::size_t size) {
  if (!handshake(true)) return 0;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) return n;
    if (!retry(n, true)) return 0;
  }
}

bool TLSConn::send(std::string_view data) {
  if (!handshake(false)) return false;
  while (!data.empty()) {
    // A write that has to wait is repeated with the same buffer and length,
    // as OpenSSL asks.
    ERR_clear_error();
    const int n =
        SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (!retry(n, false)) {
      return false;
    }
  }
  return true;
}

bool TLSConn::handshake(bool reading) {
  if (!tried_) {
    tried_ = true;
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_accept(ssl_);
      if (rc == 1) {
        ready_ = true;
        break;
      }
      if (!retry(rc, reading)) break;
    }
  }
  return ready_;
}

}  // namespace vonra::http1
