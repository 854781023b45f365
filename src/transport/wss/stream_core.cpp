// The core's life and its TLS session: a StreamCore over a socket, the BIO
// through which OpenSSL's records pass our buffers, reading through TLS, and
// the TLS handshake of either side. The opening handshakes, writing, reading
// and closing are in stream_handshake.cpp, stream_write.cpp, stream_read.cpp
// and stream_close.cpp.
#include "transport/wss/stream_core.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "transport/wss/ssl_context.h"

namespace vonra::transport::wss::detail {
namespace {

// Records are received into a buffer of this size.
constexpr std::size_t kCipherBuffer = 256 * 1024;
// Decrypted bytes are buffered in this many for frame headers and small
// frames; large payloads are decrypted straight into the reader's buffer.
constexpr std::size_t kPlainBuffer = 64 * 1024;
// A frame header: 2 bytes, 8 of length, 4 of mask.
constexpr std::size_t kMaxFrameHeader = 14;

// The BIO through which the TLS session reads and writes records: the
// core's buffers, never the socket.
BIO_METHOD* coreBIOMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vonra wss");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) {
      return static_cast<StreamCore*>(BIO_get_data(b))->bioWrite(data, len);
    });
    BIO_meth_set_read(m, [](BIO* b, char* out, int len) {
      BIO_clear_retry_flags(b);
      int n = static_cast<StreamCore*>(BIO_get_data(b))->bioRead(out, len);
      if (n <= 0) BIO_set_retry_read(b);
      return n <= 0 ? -1 : n;
    });
    BIO_meth_set_ctrl(
        m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

StreamCore::StreamCore(std::shared_ptr<SocketStream> socket, ssl_st* ssl, bool client)
    : socket_(std::move(socket)),
      ssl_(ssl),
      client_(client),
      rcipher_(kCipherBuffer),
      wplain_(kSealAt + kMaxFrameHeader),
      in_(kPlainBuffer) {}

StreamCore::~StreamCore() {
  socket_->Abort();
  SSL_free(ssl_);
}

Result<std::shared_ptr<StreamCore>> StreamCore::make(std::shared_ptr<SocketStream> socket,
                                                     ssl_ctx_st* ctx, bool client) {
  ErrorQueueClearer clear;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Fail(Error("tls: cannot create a session"));
  std::shared_ptr<StreamCore> core(new StreamCore(std::move(socket), ssl, client));
  BIO* bio = BIO_new(coreBIOMethod());
  if (bio == nullptr) return Fail(Error("tls: cannot create a session"));
  BIO_set_data(bio, core.get());
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways; the session owns it
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return core;
}

Result<std::shared_ptr<StreamCore>> StreamCore::NewClient(std::shared_ptr<SocketStream> socket,
                                                          ssl_ctx_st* ctx,
                                                          const std::string& host) {
  auto core = make(std::move(socket), ctx, true);
  if (!core) return core;
  if (auto r = expectServerName((*core)->ssl_, host); !r) return Fail(r.error());
  return core;
}

Result<std::shared_ptr<StreamCore>> StreamCore::NewServer(std::shared_ptr<SocketStream> socket,
                                                          ssl_ctx_st* ctx) {
  return make(std::move(socket), ctx, false);
}

std::shared_ptr<StreamCore> StreamCore::NewPlain(std::shared_ptr<SocketStream> socket,
                                                 bool client) {
  return std::shared_ptr<StreamCore>(new StreamCore(std::move(socket), nullptr, client));
}

// ------------------------------------------------------------------ TLS

int StreamCore::bioRead(char* out, int len) {
  const std::size_t n = std::min(static_cast<std::size_t>(len), rend_ - rpos_);
  std::memcpy(out, rcipher_.data() + rpos_, n);
  rpos_ += n;
  return static_cast<int>(n);
}

int StreamCore::bioWrite(const char* data, int len) {
  wcipher_.append(data, static_cast<std::size_t>(len));
  return len;
}

Error StreamCore::tlsError(std::string_view what, int ssl_error) {
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    const char* reason = ERR_reason_error_string(code);
    return Errorf("{}: tls: {}", what, reason != nullptr ? reason : text);
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return Errorf("{}: tls: closed by the peer", what);
  return Errorf("{}: tls error {}", what, ssl_error);
}

Result<std::size_t> StreamCore::tlsRead(char* out, std::size_t len) {
  auto socketError = [&](const Error& e) -> Result<std::size_t> {
    std::lock_guard lock(mu_);
    if (broken_) return Fail(*broken_);
    if (e.Is(kEOF)) return Fail(Error("websocket read: unexpected EOF"));
    return Fail(Errorf("websocket read: {}", e.Message()));
  };
  if (ssl_ == nullptr) {  // a plain core: the socket's bytes are the frames
    awaitReplies();
    auto got = socket_->Read(std::span<char>(out, len));
    if (!got) return socketError(got.error());
    return *got;
  }
  // The thread's queue of TLS errors is empty here (every failure empties
  // it on its way out), as SSL_get_error needs it.
  for (;;) {
    // Decrypting can make TLS answer too (a key update; OpenSSL refuses a
    // long run of them), so the wait comes before each pass: what one pass
    // adds stays small.
    awaitReplies();
    int n = 0;
    int err = SSL_ERROR_NONE;
    bool produced = false;
    {
      std::lock_guard tls(tls_mu_);
      n = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(len, INT32_MAX)));
      if (n <= 0) err = SSL_get_error(ssl_, n);
      produced = !wcipher_.empty();
    }
    // Reading can make TLS answer (a key update): those records go out
    // between messages.
    if (produced) sendAside();
    if (n > 0) return static_cast<std::size_t>(n);
    if (err != SSL_ERROR_WANT_READ) {
      ErrorQueueClearer clear;
      if (err == SSL_ERROR_ZERO_RETURN)
        return Fail(Error("websocket read: tls: closed by the peer"));
      return Fail(tlsError("websocket read", err));
    }
    // More records from the socket, into the room behind what TLS has not
    // taken yet (moved to the front first, under the lock a writer's TLS
    // call also takes).
    {
      std::lock_guard tls(tls_mu_);
      if (rpos_ == rend_) {
        rpos_ = rend_ = 0;
      } else if (rend_ == rcipher_.size()) {
        std::memmove(rcipher_.data(), rcipher_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
    }
    auto got = socket_->Read(std::span<char>(rcipher_.data() + rend_, rcipher_.size() - rend_));
    if (!got) return socketError(got.error());
    std::lock_guard tls(tls_mu_);
    rend_ += *got;
  }
}

std::size_t StreamCore::PendingReplyBytes() {
  std::size_t n = 0;
  {
    std::lock_guard tls(tls_mu_);
    n = wcipher_.size();
  }
  std::lock_guard lock(mu_);
  return n + (pong_ ? pong_->size() : 0) + (close_reply_ ? close_reply_->size() : 0);
}

Result<void> StreamCore::tlsHandshake() {
  ErrorQueueClearer clear;
  // One task, no other user yet.
  for (;;) {
    int rv = 0;
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard tls(tls_mu_);
      rv = SSL_do_handshake(ssl_);
      if (rv != 1) err = SSL_get_error(ssl_, rv);
      wsend_.clear();
      wsend_.swap(wcipher_);
    }
    if (!wsend_.empty()) {
      if (auto w = socket_->Write(wsend_); !w) {
        return Fail(Errorf("tls handshake: {}", w.error().Message()));
      }
    }
    if (rv == 1) return Ok();
    if (err != SSL_ERROR_WANT_READ) {
      const std::string why = verifyFailure(ssl_);
      if (!why.empty()) return Fail(Errorf("tls: failed to verify certificate: {}", why));
      return Fail(tlsError("tls handshake", err));
    }
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    auto got = socket_->Read(std::span<char>(rcipher_.data() + rend_, rcipher_.size() - rend_));
    if (!got) {
      return Fail(
          Errorf("tls handshake: {}", got.error().Is(kEOF) ? "EOF" : got.error().Message()));
    }
    rend_ += *got;
  }
}

}  // namespace vonra::transport::wss::detail
