// The opening handshakes: the client's upgrade request and the accepting
// side's answer, over TLS once its own handshake is done.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stop_token>

#include "base/text.h"
#include "transport/wss/ssl_context.h"
#include "transport/wss/stream_core.h"

namespace vonra::transport::wss::detail {
namespace {

// An opening handshake's request or answer is a few hundred bytes; anything
// near this is abuse.
constexpr std::size_t kMaxHead = 16 * 1024;

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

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

}  // namespace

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
  WriteTurn turn(*this);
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

}  // namespace vonra::transport::wss::detail
