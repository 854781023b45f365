// The dialled WebSocket: StreamCore, the client's opening handshake, Dial,
// and the WebSocket handle over either kind of core.
#include "transport/wss/stream_core.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stop_token>

#include "base/signal.h"
#include "base/task.h"
#include "base/text.h"
#include "transport/wss/url.h"
#include "transport/wss/websocket.h"

namespace vonra::transport::wss {
namespace detail {
namespace {

// Records are received into a buffer of this size.
constexpr std::size_t kCipherBuffer = 256 * 1024;
// Decrypted bytes are buffered in this many for frame headers and small
// frames; large payloads are decrypted straight into the reader's buffer.
constexpr std::size_t kPlainBuffer = 64 * 1024;
// A frame header: 2 bytes, 8 of length, 4 of mask.
constexpr std::size_t kMaxFrameHeader = 14;
// One send carries at most about this much: large enough that a system call
// and a trip through TLS cost little per byte, small enough that the buffers
// stay small.
constexpr std::size_t kSealAt = 256 * 1024;
// What Close reads ahead, looking for the peer's close among data nobody
// reads; beyond it the peer is dropped when the close time runs out.
constexpr std::size_t kMaxReadAhead = 256 * 1024;
// How long the peer has to answer our close before the connection is
// simply dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// An opening handshake's request or answer is a few hundred bytes; anything
// near this is abuse.
constexpr std::size_t kMaxHead = 16 * 1024;
// Close frames carry at most 123 bytes of reason.
constexpr std::size_t kMaxCloseReason = 123;

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool cleanClose(std::uint16_t code) {
  return code == kStatusNormalClosure || code == kStatusGoingAway;
}

// OpenSSL's queue of reasons is emptied on the way out, so that it cannot
// mislead the next user on this thread.
struct ErrorQueueClearer {
  ~ErrorQueueClearer() { ERR_clear_error(); }
};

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

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return out;
}

// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string acceptFor(std::string_view key) {
  std::string text(key);
  text += kAcceptGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// Whether the comma-separated header value `list` holds `token`, letter case
// ignored.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (EqualFoldASCII(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The fields of an HTTP head after its first line, in order.
std::vector<std::pair<std::string_view, std::string_view>> headerFields(std::string_view lines) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  }
  return out;
}

// The first value of the field `name` (letter case ignored), or empty.
std::string_view fieldValue(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields,
    std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

// Copies `n` bytes from `src` to `dst` XORed with the 4-byte `mask`,
// starting at byte `at` of the mask (`dst` may be `src`); the bulk eight
// bytes at a time.
void maskCopy(char* dst, const char* src, std::size_t n, const std::uint8_t mask[4],
              std::size_t at) {
  std::size_t i = 0;
  for (; i < n && ((at + i) & 3) != 0; ++i)
    dst[i] = static_cast<char>(src[i] ^ mask[(at + i) & 3]);
  if (n - i >= 8) {
    std::uint64_t wide;
    std::uint8_t bytes[8];
    for (int k = 0; k < 8; ++k)
      bytes[k] = mask[k & 3];
    std::memcpy(&wide, bytes, 8);
    for (; n - i >= 8; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, src + i, 8);
      v ^= wide;
      std::memcpy(dst + i, &v, 8);
    }
  }
  for (; i < n; ++i)
    dst[i] = static_cast<char>(src[i] ^ mask[(at + i) & 3]);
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
  // The thread's queue of TLS errors is empty here (every failure empties
  // it on its way out), as SSL_get_error needs it.
  for (;;) {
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
    if (!got) {
      std::lock_guard lock(mu_);
      if (broken_) return Fail(*broken_);
      if (got.error().Is(kEOF)) return Fail(Error("websocket read: unexpected EOF"));
      return Fail(Errorf("websocket read: {}", got.error().Message()));
    }
    std::lock_guard tls(tls_mu_);
    rend_ += *got;
  }
}

// ------------------------------------------------------------ handshake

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

Result<std::size_t> StreamCore::readHead() {
  for (;;) {
    const std::size_t end = std::string_view(in_.data(), iend_).find("\r\n\r\n");
    if (end != std::string_view::npos) {
      ipos_ = end + 4;
      return end;
    }
    if (iend_ >= kMaxHead) return Fail(Error("head too large"));
    auto got = tlsRead(in_.data() + iend_, kMaxHead - iend_);
    if (!got) return Fail(got.error());
    iend_ += *got;
  }
}

Result<void> StreamCore::sendRaw(std::string text) {
  std::lock_guard w(write_mu_);
  if (text.size() > wplain_.size()) return Fail(Error("handshake message too large"));
  std::memcpy(wplain_.data(), text.data(), text.size());
  wplain_len_ = text.size();
  return sealAndSend();
}

Result<void> StreamCore::ClientHandshake(const Context& ctx, const std::string& authority,
                                         const std::string& target,
                                         const std::string& subprotocol) {
  // Ending the context drops the socket, which fails the step in progress.
  std::stop_callback cancel(ctx.Token(), [this] { socket_->Abort(); });
  auto failed = [&](Error e) -> Result<void> {
    if (auto ctx_err = ctx.Err()) return Fail(*ctx_err);
    return Fail(std::move(e));
  };
  if (auto r = tlsHandshake(); !r) return failed(r.error());

  // The upgrade: a GET with the handshake's own headers and Host, nothing
  // else (no User-Agent, no extensions, no authorisation).
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  if (auto r = sendRaw(fmt::format(
          "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: "
          "{}\r\n\r\n",
          target, authority, key, subprotocol));
      !r) {
    return failed(Errorf("websocket handshake: {}", r.error().Message()));
  }

  // The answer's head; whatever follows it is the first of the frames.
  std::lock_guard r(read_mu_);
  auto head_end = readHead();
  if (!head_end) return failed(Errorf("websocket handshake: {}", head_end.error().Message()));
  const std::string_view head(in_.data(), *head_end);

  std::string_view status_line = head.substr(0, head.find("\r\n"));
  int status = 0;
  if (status_line.starts_with("HTTP/1.") && status_line.size() >= 12) {
    for (char c : status_line.substr(9, 3))
      status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
  }
  if (status != 101) {
    if (status <= 0) return failed(Error("websocket handshake: malformed response"));
    return failed(Errorf("expected handshake response status code 101 but got {}", status));
  }
  auto fields = headerFields(head.substr(std::min(head.size(), status_line.size() + 2)));
  if (!EqualFoldASCII(fieldValue(fields, "Upgrade"), "websocket") ||
      !listHas(fieldValue(fields, "Connection"), "upgrade")) {
    return failed(Error("websocket handshake: the server did not upgrade the connection"));
  }
  if (fieldValue(fields, "Sec-WebSocket-Accept") != acceptFor(key)) {
    return failed(Error("websocket handshake: bad Sec-WebSocket-Accept"));
  }
  const std::string_view chosen = fieldValue(fields, "Sec-WebSocket-Protocol");
  if (!chosen.empty() && chosen != subprotocol) {
    return failed(Errorf("websocket handshake: server chose subprotocol \"{}\", not \"{}\"", chosen,
                         subprotocol));
  }
  subprotocol_ = subprotocol;
  return Ok();
}

Result<Handshake> StreamCore::ServerHandshake(const Context& ctx,
                                              const std::map<std::string, std::string>& paths) {
  std::stop_callback cancel(ctx.Token(), [this] { socket_->Abort(); });
  if (auto r = tlsHandshake(); !r) return Fail(r.error());

  std::lock_guard r(read_mu_);
  auto head_end = readHead();
  if (!head_end) return Fail(Errorf("websocket handshake: {}", head_end.error().Message()));
  const std::string_view head(in_.data(), *head_end);
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  auto refuse = [&](int status, std::string_view reason, std::string body) -> Result<Handshake> {
    (void)sendRaw(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, reason, body.size(), body));
    return Fail(Errorf("websocket handshake: refused with {}", status));
  };
  // "GET <target> HTTP/1.1"
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1 ||
      !request_line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return refuse(400, "Bad Request", "malformed request\n");
  }
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  Handshake info;
  info.path = std::string(target.substr(0, target.find('?')));
  auto fields = headerFields(head.substr(std::min(head.size(), request_line.size() + 2)));
  const auto known = paths.find(info.path);
  if (known == paths.end()) return refuse(404, "Not Found", "404 page not found\n");
  const std::string_view key = fieldValue(fields, "Sec-WebSocket-Key");
  if (method != "GET" || !EqualFoldASCII(fieldValue(fields, "Upgrade"), "websocket") ||
      !listHas(fieldValue(fields, "Connection"), "upgrade") || key.empty() ||
      fieldValue(fields, "Sec-WebSocket-Version") != "13") {
    return refuse(400, "Bad Request", "not a WebSocket handshake\n");
  }
  if (!listHas(fieldValue(fields, "Sec-WebSocket-Protocol"), known->second)) {
    return refuse(400, "Bad Request", fmt::format("subprotocol \"{}\" required\n", known->second));
  }
  if (auto sent = sendRaw(fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: {}\r\n\r\n",
          acceptFor(key), known->second));
      !sent) {
    return Fail(Errorf("websocket handshake: {}", sent.error().Message()));
  }
  info.subprotocol = known->second;
  info.peer_common_name = peerCommonName(ssl_);
  for (const auto& [name, value] : fields)
    info.request_headers.emplace_back(std::string(name), std::string(value));
  subprotocol_ = known->second;
  return info;
}

// -------------------------------------------------------------- writing

void StreamCore::beginFrame(Opcode opcode, std::uint64_t size) {
  char header[14];
  std::size_t n = 0;
  header[n++] = static_cast<char>(0x80 | opcode);  // FIN: every message is one frame
  const std::uint8_t masked = client_ ? 0x80 : 0;
  if (size < 126) {
    header[n++] = static_cast<char>(masked | size);
  } else if (size <= 0xffff) {
    header[n++] = static_cast<char>(masked | 126);
    header[n++] = static_cast<char>(size >> 8);
    header[n++] = static_cast<char>(size);
  } else {
    header[n++] = static_cast<char>(masked | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      header[n++] = static_cast<char>(size >> shift);
  }
  // A client masks every frame with a key the network cannot predict; a
  // server masks nothing. Keys come from a pool the system's generator
  // fills, a few hundred frames at a time.
  if (client_) {
    if (mask_pool_at_ + 4 > sizeof mask_pool_) {
      RAND_bytes(mask_pool_, sizeof mask_pool_);
      mask_pool_at_ = 0;
    }
    std::memcpy(mask_, mask_pool_ + mask_pool_at_, 4);
    mask_pool_at_ += 4;
    std::memcpy(header + n, mask_, 4);
    n += 4;
  }
  mask_at_ = 0;
  std::memcpy(wplain_.data() + wplain_len_, header, n);
  wplain_len_ += n;
}

Result<void> StreamCore::appendMasked(std::string_view data) {
  while (!data.empty()) {
    const std::size_t room = kSealAt > wplain_len_ ? kSealAt - wplain_len_ : 0;
    const std::size_t take = std::min(room, data.size());
    char* at = wplain_.data() + wplain_len_;
    if (client_) {
      maskCopy(at, data.data(), take, mask_, mask_at_);  // masked on the way in: one pass
    } else {
      std::memcpy(at, data.data(), take);
    }
    wplain_len_ += take;
    mask_at_ += take;
    data.remove_prefix(take);
    if (wplain_len_ >= kSealAt) {
      if (auto r = sealAndSend(); !r) return r;
    }
  }
  return Ok();
}

Result<void> StreamCore::sealAndSend() {
  {
    std::lock_guard tls(tls_mu_);
    if (wplain_len_ > 0) {
      const int n = SSL_write(ssl_, wplain_.data(), static_cast<int>(wplain_len_));
      if (n <= 0) {
        ErrorQueueClearer clear;
        const Error e = tlsError("websocket write", SSL_get_error(ssl_, n));
        std::lock_guard lock(mu_);
        failLocked(e);
        return Fail(e);
      }
    }
    wsend_.clear();
    wsend_.swap(wcipher_);
  }
  wplain_len_ = 0;
  if (wsend_.empty()) return Ok();
  if (auto w = socket_->Write(wsend_); !w) {
    std::lock_guard lock(mu_);
    if (!broken_) failLocked(Errorf("websocket write: {}", w.error().Message()));
    return Fail(*broken_);
  }
  return Ok();
}

Result<void> StreamCore::sendControlLocked(const Control& c) {
  beginFrame(c.opcode, c.payload.size());
  if (auto r = appendMasked(c.payload); !r) return r;
  return sealAndSend();
}

Result<void> StreamCore::sendPendingLocked() {
  for (;;) {
    std::vector<Control> controls;
    {
      std::lock_guard lock(mu_);
      controls.swap(controls_);
    }
    for (const Control& c : controls) {
      if (auto r = sendControlLocked(c); !r) return r;
    }
    bool more = false;
    {
      std::lock_guard lock(mu_);
      more = !controls_.empty();
    }
    if (!more) break;
  }
  // Records the reader's TLS produced meanwhile.
  if (auto r = sealAndSend(); !r) return r;
  std::lock_guard lock(mu_);
  finishIfClosedLocked();
  return Ok();
}

void StreamCore::sendAside() {
  // A writer holding the lock sends what is queued before it lets go, and
  // looks again after it has: nothing queued is left behind.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (broken_ && !close_sent_) return;
    }
    bool left = false;
    {
      std::lock_guard lock(mu_);
      left = !controls_.empty();
    }
    if (!left) {
      std::lock_guard tls(tls_mu_);
      left = !wcipher_.empty();
    }
    if (!left || !write_mu_.try_lock()) return;
    (void)sendPendingLocked();
    write_mu_.unlock();
  }
}

Result<void> StreamCore::Write(std::span<const std::string_view> pieces, bool text) {
  Result<void> written = [&]() -> Result<void> {
    std::lock_guard w(write_mu_);
    {
      std::lock_guard lock(mu_);
      if (broken_) return Fail(*broken_);
      if (close_sent_ || closing_) return Fail(Error(kClosed));
    }
    // Answers the reader queued go first: they may not sit inside a frame.
    if (auto r = sendPendingLocked(); !r) return r;
    std::uint64_t size = 0;
    for (std::string_view p : pieces)
      size += p.size();
    beginFrame(text ? kText : kBinary, size);
    for (std::string_view p : pieces) {
      if (auto r = appendMasked(p); !r) return r;
    }
    if (auto r = sealAndSend(); !r) return r;
    return sendPendingLocked();
  }();
  // What the reader queued while this write held the lock, after its last
  // look, goes now.
  sendAside();
  return written;
}

// -------------------------------------------------------------- reading

Result<void> StreamCore::ensure(std::size_t n) {
  while (iend_ - ipos_ < n) {
    if (ipos_ == iend_) {
      ipos_ = iend_ = 0;
    } else if (in_.size() - iend_ < n) {
      std::memmove(in_.data(), in_.data() + ipos_, iend_ - ipos_);
      iend_ -= ipos_;
      ipos_ = 0;
    }
    auto got = tlsRead(in_.data() + iend_, in_.size() - iend_);
    if (!got) return Fail(got.error());
    iend_ += *got;
  }
  return Ok();
}

void StreamCore::unmask(char* data, std::size_t n) {
  if (!frame_masked_) return;
  maskCopy(data, data, n, frame_mask_, frame_mask_at_);
  frame_mask_at_ += n;
}

Result<void> StreamCore::nextFrame() {
  if (auto r = ensure(2); !r) return r;
  const auto b0 = static_cast<std::uint8_t>(in_.data()[ipos_]);
  const auto b1 = static_cast<std::uint8_t>(in_.data()[ipos_ + 1]);
  const bool fin = (b0 & 0x80) != 0;
  const auto opcode = static_cast<Opcode>(b0 & 0x0f);
  const bool masked = (b1 & 0x80) != 0;
  std::size_t header = 2 + (masked ? 4 : 0);
  const std::uint8_t len7 = b1 & 0x7f;
  header += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (auto r = ensure(header); !r) return r;
  std::uint64_t size = len7;
  const char* at = in_.data() + ipos_ + 2;
  if (len7 >= 126) {
    size = 0;
    for (int i = 0, n = len7 == 126 ? 2 : 8; i < n; ++i)
      size = (size << 8) | static_cast<std::uint8_t>(*at++);
  }
  if (masked) std::memcpy(frame_mask_, at, 4);
  frame_masked_ = masked;
  frame_mask_at_ = 0;
  ipos_ += header;

  const bool control = (opcode & 0x08) != 0;
  auto protocolError = [&](std::string_view why) {
    std::lock_guard lock(mu_);
    if (!read_end_) read_end_ = Errorf("websocket read: {}", why);
    if (!close_sent_ && !broken_) {
      close_sent_ = true;
      controls_.push_back({kClose, std::string("\x03\xea", 2)});  // 1002, protocol error
    }
    return Ok();
  };
  if ((b0 & 0x70) != 0) return protocolError("reserved bits set");
  if (control) {
    if (!fin || size > 125) return protocolError("bad control frame");
    if (auto r = ensure(size); !r) return r;
    std::string payload(in_.data() + ipos_, size);
    ipos_ += size;
    unmask(payload.data(), payload.size());
    if (opcode == kClose) {
      onPeerClose(payload);
    } else if (opcode == kPing) {
      queueControl(kPong, std::move(payload));
    } else if (opcode != kPong) {
      return protocolError("unknown control frame");
    }
    return Ok();
  }
  if (opcode == kText || (opcode == kContinuation && in_text_message_)) {
    onTextMessage();
    return Ok();
  }
  if (opcode != kBinary && opcode != kContinuation) return protocolError("unknown opcode");
  in_text_message_ = false;
  frame_left_ = size;
  return Ok();
}

void StreamCore::onPeerClose(std::string_view payload) {
  std::uint16_t code = 1005;  // no status in the frame
  std::string_view reason;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
    reason = payload.substr(2);
  }
  std::lock_guard lock(mu_);
  close_received_ = true;
  if (!read_end_) {
    if (cleanClose(code)) {
      read_end_ = Error(kEOF);
    } else {
      std::string text = fmt::format("websocket closed by the peer with status {}", code);
      if (!reason.empty()) text += fmt::format(" ({})", reason);
      read_end_ = Error(text);
    }
  }
  // Answered with the same status; nothing more goes out after it.
  if (!close_sent_ && !broken_) {
    close_sent_ = true;
    controls_.push_back({kClose, std::string(payload.substr(0, 2))});
  }
  if (!broken_) broken_ = Error(kClosed);
  cv_.notify_all();
  finishIfClosedLocked();
}

void StreamCore::onTextMessage() {
  std::lock_guard lock(mu_);
  if (!read_end_) {
    read_end_ =
        Error(kTextMessage, "failed to read: unexpected text message (closed with status 1003)");
  }
  if (!close_sent_ && !broken_) {
    close_sent_ = true;
    controls_.push_back({kClose, std::string("\x03\xeb", 2)});  // 1003
  }
  cv_.notify_all();
}

Result<std::size_t> StreamCore::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::lock_guard r(read_mu_);
  for (;;) {
    if (!read_ahead_.empty()) {
      const std::size_t n = std::min(buf.size(), read_ahead_.size());
      std::memcpy(buf.data(), read_ahead_.data(), n);
      read_ahead_.erase(0, n);
      return n;
    }
    if (frame_left_ > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frame_left_));
      if (iend_ > ipos_) {
        n = std::min(n, iend_ - ipos_);
        std::memcpy(buf.data(), in_.data() + ipos_, n);
        ipos_ += n;
      } else {
        // Straight into the reader's buffer: no copy of our own.
        auto got = tlsRead(buf.data(), n);
        if (!got) {
          std::lock_guard lock(mu_);
          if (!read_end_) read_end_ = broken_ ? *broken_ : got.error();
          return Fail(*read_end_);
        }
        n = *got;
      }
      unmask(buf.data(), n);
      frame_left_ -= n;
      return n;
    }
    {
      std::lock_guard lock(mu_);
      if (read_end_) return Fail(*read_end_);
    }
    if (auto next = nextFrame(); !next) {
      std::lock_guard lock(mu_);
      if (!read_end_) read_end_ = broken_ ? *broken_ : next.error();
      return Fail(*read_end_);
    }
    sendAside();  // a pong or a close reply, if the frame asked for one
  }
}

// ---------------------------------------------------------- state, close

void StreamCore::queueControl(Opcode opcode, std::string payload) {
  std::lock_guard lock(mu_);
  if (close_sent_ || broken_) return;
  controls_.push_back({opcode, std::move(payload)});
}

void StreamCore::failLocked(const Error& why) {
  if (!broken_) broken_ = why;
  if (!read_end_) read_end_ = *broken_;
  cv_.notify_all();
  socket_->Abort();
}

void StreamCore::finishIfClosedLocked() {
  // Both closes are through once ours is queued and sent (nothing queued
  // is left) and the peer's came in: the TCP connection has done its work.
  if (close_sent_ && close_received_ && controls_.empty()) {
    if (!read_end_) read_end_ = Error(kEOF);
    cv_.notify_all();
    socket_->Abort();
  }
}

Result<void> StreamCore::Close(std::uint16_t status, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    // A second close, or a close after the connection ended, has nothing
    // left to do.
    if (closing_ || broken_) return Ok();
    closing_ = true;
  }
  // A peer that reads nothing (a write stuck in front of the close) or
  // never answers is dropped once the close time is over.
  auto done = std::make_shared<Signal>();
  if (auto watch = StartTask([self = shared_from_this(), done] {
        if (!done->WaitFor(kCloseTimeout)) self->Abort(Error(kClosed));
      });
      !watch) {
    Abort(Error(kClosed));
    return Ok();
  }
  struct Done {
    Signal& signal;
    ~Done() { signal.Fire(); }
  } fire_done{*done};

  std::string payload;
  payload += static_cast<char>(status >> 8);
  payload += static_cast<char>(status & 0xff);
  payload += reason.substr(0, kMaxCloseReason);
  {
    std::lock_guard w(write_mu_);
    bool send = false;
    {
      std::lock_guard lock(mu_);
      if (!close_sent_ && !broken_) close_sent_ = send = true;
    }
    if (send) {
      (void)sendPendingLocked();
      (void)sendControlLocked({kClose, payload});
    }
    std::lock_guard lock(mu_);
    finishIfClosedLocked();
  }

  // The peer's close: a reader at work will see it; with none, Close reads
  // for it, keeping the data it passes for later reads.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (close_received_ || broken_) break;
    }
    if (read_mu_.try_lock()) {
      std::unique_lock r(read_mu_, std::adopt_lock);
      if (!readTowardsClose()) {
        // Nothing more can be read here: only the peer's close, seen by
        // another reader, or the close time can end the wait.
        r.unlock();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return close_received_ || broken_; });
        break;
      }
    } else {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return close_received_ || broken_; });
    }
  }
  std::lock_guard lock(mu_);
  if (!broken_) broken_ = Error(kClosed);
  if (!read_end_) read_end_ = Error(kEOF);
  cv_.notify_all();
  socket_->Abort();
  return Ok();
}

bool StreamCore::readTowardsClose() {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    ended = read_end_.has_value();
  }
  if (frame_left_ == 0) {
    if (auto next = nextFrame(); !next) {
      std::lock_guard lock(mu_);
      failLocked(next.error());
      return false;
    }
    sendAside();
    return true;
  }
  // Data nobody has read yet is kept for later reads, up to a bound; once
  // reading has ended it is of no use to anyone.
  if (!ended && read_ahead_.size() >= kMaxReadAhead) return false;
  char buf[16 * 1024];
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, frame_left_));
  if (!ended) want = std::min(want, kMaxReadAhead - read_ahead_.size());
  std::size_t n = 0;
  if (iend_ > ipos_) {
    n = std::min(want, iend_ - ipos_);
    std::memcpy(buf, in_.data() + ipos_, n);
    ipos_ += n;
  } else {
    auto got = tlsRead(buf, want);
    if (!got) {
      std::lock_guard lock(mu_);
      failLocked(got.error());
      return false;
    }
    n = *got;
  }
  unmask(buf, n);
  frame_left_ -= n;
  if (!ended) read_ahead_.append(buf, n);
  return true;
}

void StreamCore::Abort(Error why) {
  std::lock_guard lock(mu_);
  failLocked(why);
}

}  // namespace detail

// ---- the handle ----

WebSocket::WebSocket(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

WebSocket::~WebSocket() {
  core_->Abort(Error(kClosed));
}

Result<std::size_t> WebSocket::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  return core_->Read(buf);
}

Result<void> WebSocket::Write(std::string_view data) {
  return core_->Write(std::span<const std::string_view>(&data, 1), false);
}

Result<void> WebSocket::WriteV(std::span<const std::string_view> pieces) {
  return core_->Write(pieces, false);
}

Result<void> WebSocket::WriteText(std::string_view text) {
  return core_->Write(std::span<const std::string_view>(&text, 1), true);
}

Result<void> WebSocket::Close() {
  return core_->Close(kStatusNormalClosure, "");
}

Result<void> WebSocket::CloseWithStatus(std::uint16_t status, std::string_view reason) {
  return core_->Close(status, reason);
}

void WebSocket::Abort() {
  core_->Abort(Error(kClosed));
}

const std::string& WebSocket::Subprotocol() const {
  return core_->Subprotocol();
}

// ---- the dial ----

Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                        std::string_view subprotocol, const TLSClientConfig& tls) {
  auto parsed = detail::parseWSSURL(url);
  if (!parsed) return Fail(parsed.error());
  auto ssl_ctx = detail::newClientContext(tls);
  if (!ssl_ctx) return Fail(ssl_ctx.error());
  if (auto err = ctx.Err()) return Fail(*err);

  // TCP straight to the host, never through a proxy. Without a deadline of
  // the caller's, about what the system allows a connect.
  auto limit = std::chrono::milliseconds(std::chrono::minutes(2));
  if (auto deadline = ctx.Deadline()) {
    limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (limit.count() <= 0) return Fail(ctx.Err().value_or(Error(kDeadlineExceeded)));
  }
  auto socket = DialTCP(parsed->host, parsed->port, limit);
  if (!socket) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(socket.error());
  }
  auto core = detail::StreamCore::NewClient(*socket, ssl_ctx->get(), parsed->host);
  if (!core) return Fail(core.error());
  // The connection is dropped on every failure below, with the core.
  if (auto r = (*core)->ClientHandshake(ctx, parsed->authority, parsed->target,
                                        std::string(subprotocol));
      !r) {
    return Fail(r.error());
  }
  return std::make_shared<WebSocket>(*core);
}

}  // namespace vonra::transport::wss
