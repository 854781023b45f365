#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include "base/context.h"
#include "wire/protocol.h"
#include "wss_raw_peer.h"

namespace vonra::transport::wss::testing {
namespace {

// The server's half of TLS 1.3 with `m`'s relay certificate, requiring a
// client certificate issued by the device CA; nullptr on failure.
SSL_CTX* serverContext(const Material& m) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  const std::string cert_pem = m.relay.PEM();
  const std::string key_pem = Material::KeyPEM(m.relay);
  const std::string ca_pem = m.device_ca.PEM();
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  BIO* ca_bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr && key != nullptr && ca != nullptr &&
                  SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  BIO_free(ca_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

std::string acceptFor(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The value of header field `name` in an HTTP head, as sent.
std::string fieldValue(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    const std::size_t colon = line.find(':');
    if (colon != name.size()) continue;
    if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string Frame(std::uint8_t first_byte, std::string_view payload,
                  std::optional<std::string> mask) {
  std::string out;
  out += static_cast<char>(first_byte);
  const char mask_bit = mask ? static_cast<char>(0x80) : '\0';
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(size));
  } else if (size <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>(size >> shift);
  }
  if (!mask) return out += payload;
  out += mask->substr(0, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ (*mask)[i & 3]);
  return out;
}

std::string ServerFrame(std::uint8_t opcode, std::string_view payload) {
  return Frame(static_cast<std::uint8_t>(0x80 | opcode), payload);
}

std::pair<std::shared_ptr<WebSocket>, std::unique_ptr<RawPeer>> RawPeer::Connect(
    const Material& material) {
  auto listener = TCPListener::Listen(0);
  if (!listener) {
    ADD_FAILURE() << listener.error().Message();
    return {};
  }
  SSL_CTX* ctx = serverContext(material);
  if (ctx == nullptr) {
    ADD_FAILURE() << "cannot make the peer's TLS context";
    return {};
  }
  std::optional<Result<std::shared_ptr<WebSocket>>> dialled;
  std::thread dialler([&] {
    dialled = Dial(Context::Background().WithTimeout(kDeadline),
                   "wss://127.0.0.1:" + std::to_string((*listener)->Port()) + "/ws/agent",
                   wire::kAgentProtocol, material.Client());
  });
  std::unique_ptr<RawPeer> peer;
  if (auto accepted = (*listener)->Accept(); accepted) {
    peer.reset(new RawPeer(*accepted, ctx));
    if (!peer->handshake()) peer->Abort();  // the dial then fails
  } else {
    SSL_CTX_free(ctx);
  }
  dialler.join();
  if (!*dialled) {
    ADD_FAILURE() << "dial: " << dialled->error().Message();
    return {};
  }
  return {**dialled, std::move(peer)};
}

RawPeer::RawPeer(std::shared_ptr<SocketStream> socket, ssl_ctx_st* ctx)
    : socket_(std::move(socket)), ctx_(ctx), ssl_(SSL_new(ctx)) {
  SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(ssl_);
}

RawPeer::~RawPeer() {
  Abort();
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void RawPeer::Abort() {
  socket_->Abort();
}

bool RawPeer::flush() {
  BIO* out = SSL_get_wbio(ssl_);
  char buf[64 * 1024];
  for (;;) {
    const int n = BIO_read(out, buf, sizeof buf);
    if (n <= 0) return true;
    if (!socket_->Write(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
  }
}

bool RawPeer::ensure(std::size_t n) {
  char buf[64 * 1024];
  while (in_.size() < n) {
    const int got = SSL_read(ssl_, buf, sizeof buf);
    if (got > 0) {
      in_.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ || !flush()) return false;
    auto read = socket_->Read(buf);
    if (!read) return false;
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(*read));
  }
  return true;
}

bool RawPeer::handshake() {
  char buf[16 * 1024];
  for (;;) {
    const int rv = SSL_do_handshake(ssl_);
    if (!flush()) return false;
    if (rv == 1) break;
    if (SSL_get_error(ssl_, rv) != SSL_ERROR_WANT_READ) return false;
    auto read = socket_->Read(buf);
    if (!read) return false;
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(*read));
  }
  // The upgrade request, then our answer; what follows the request's head
  // stays in in_ as the first frames.
  std::size_t end = std::string::npos;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!ensure(in_.size() + 1)) return false;
  }
  const std::string head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptFor(fieldValue(head, "Sec-WebSocket-Key")) +
      "\r\nSec-WebSocket-Protocol: " + std::string(wire::kAgentProtocol) + "\r\n\r\n";
  return Send(answer);
}

bool RawPeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A record's worth at a time, so that a blocked peer holds little.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 16 * 1024);
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(n)) != static_cast<int>(n)) return false;
    if (!flush()) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::optional<RawFrame> RawPeer::Next() {
  if (!ensure(2)) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(in_[0]);
  const auto b1 = static_cast<std::uint8_t>(in_[1]);
  const std::size_t len7 = b1 & 0x7f;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t mask = (b1 & 0x80) != 0 ? 4 : 0;
  if (!ensure(2 + extra + mask)) return std::nullopt;
  std::uint64_t size = len7;
  if (extra > 0) {
    size = 0;
    for (std::size_t i = 0; i < extra; ++i)
      size = (size << 8) | static_cast<std::uint8_t>(in_[2 + i]);
  }
  const std::size_t header = 2 + extra + mask;
  if (!ensure(header + size)) return std::nullopt;
  RawFrame f{.fin = (b0 & 0x80) != 0,
             .opcode = static_cast<std::uint8_t>(b0 & 0x0f),
             .payload = in_.substr(header, size)};
  for (std::size_t i = 0; mask != 0 && i < f.payload.size(); ++i)
    f.payload[i] = static_cast<char>(f.payload[i] ^ in_[2 + extra + (i & 3)]);
  in_.erase(0, header + size);
  return f;
}

}  // namespace vonra::transport::wss::testing
