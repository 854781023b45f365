// The WebSocket handle over its core, and the dial.
#include "transport/wss/websocket.h"

#include <chrono>

#include "transport/wss/proxy_tunnel.h"
#include "transport/wss/ssl_context.h"
#include "transport/wss/stream_core.h"
#include "transport/wss/url.h"

namespace vonra::transport::wss {

WebSocket::WebSocket(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}

WebSocket::~WebSocket() {
  core_->Abort(Error(kClosed));
}

Result<std::size_t> WebSocket::Read(std::span<char> buf) {
  // An empty buffer returns 0 at once without reaching the core, so it never blocks and never
  // reports the stream's end.
  if (buf.empty()) return 0;
  return core_->Read(buf);
}

Result<void> WebSocket::Write(std::string_view data) {
  // The single view becomes a one-element span, so Write and WriteV share the core's framing path;
  // false selects a binary message.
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

void WebSocket::Reset() {
  Abort();
}

std::size_t WebSocket::PendingReplyBytes() const {
  return core_->PendingReplyBytes();
}

const std::string& WebSocket::Subprotocol() const {
  return core_->Subprotocol();
}

Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                        std::string_view subprotocol, const TLSClientConfig& tls,
                                        const ProxyEnv& proxy_env) {
  auto parsed = detail::parseWSSURL(url);
  if (!parsed) return Fail(parsed.error());
  // The proxy is looked up for the "https" scheme whatever the URL spelled; an empty result means
  // connecting directly to the host.
  auto proxy = ProxyFor(proxy_env, "https", parsed->host, parsed->port);
  if (!proxy) return Fail(proxy.error());
  // Only a plain HTTP proxy can be asked for a tunnel here; going direct
  // instead would pass by the proxy the network wants used.
  if (*proxy && (*proxy)->scheme != "http") {
    return Fail(
        Errorf("proxy {}: {}:// proxies are not supported for the WebSocket; use an "
               "http:// proxy",
               (*proxy)->Redacted(), (*proxy)->scheme));
  }
  auto ssl_ctx = detail::newClientContext(tls);
  if (!ssl_ctx) return Fail(ssl_ctx.error());
  // The TLS context is built first, so bad PEM text fails the dial without any traffic, and a
  // context that has already ended stops the dial before the connect.
  if (auto err = ctx.Err()) return Fail(*err);

  // Without a deadline of the caller's, about what the system allows a
  // connect.
  auto limit = std::chrono::milliseconds(std::chrono::minutes(2));
  if (auto deadline = ctx.Deadline()) {
    // The caller's remaining time bounds the connect: a deadline 1.5 s away gives 1500 ms, and one
    // already passed fails with the context's error, or kDeadlineExceeded if the context reports
    // none.
    limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (limit.count() <= 0) return Fail(ctx.Err().value_or(Error(kDeadlineExceeded)));
  }
  auto socket = *proxy ? DialTCP((*proxy)->host, (*proxy)->port, limit)
                       : DialTCP(parsed->host, parsed->port, limit);
  if (!socket) {
    // A connect cut short by the ending context reports the context's error, not the socket's.
    if (auto err = ctx.Err()) return Fail(*err);
    if (*proxy) return Fail(Wrap("proxy " + (*proxy)->Redacted(), socket.error()));
    return Fail(socket.error());
  }
  if (*proxy) {
    // A host holding ':' is an IPv6 literal that the parse stripped of its brackets, so it is
    // bracketed again for CONNECT: host ::1 and port 7444 give "[::1]:7444".
    const bool v6 = parsed->host.find(':') != std::string::npos;
    const std::string authority =
        (v6 ? "[" + parsed->host + "]" : parsed->host) + ":" + parsed->port;
    // No core owns the socket yet, so a failed tunnel drops the socket here.
    if (auto r = detail::openTunnel(ctx, **socket, **proxy, authority); !r) {
      (*socket)->Abort();
      return Fail(r.error());
    }
  }
  // The name given to TLS is the URL's host, not the proxy's, so verification is against the relay
  // even inside a tunnel.
  auto core = detail::StreamCore::NewClient(*socket, ssl_ctx->get(), parsed->host);
  if (!core) return Fail(core.error());
  // The connection is dropped on every failure below, with the core.
  if (auto r = (*core)->ClientHandshake(ctx, parsed->authority, parsed->target,
                                        std::string(subprotocol));
      !r) {
    return Fail(r.error());
  }
  // The handle's destructor aborts the core, so dropping the last handle ends the connection.
  return std::make_shared<WebSocket>(*core);
}

}  // namespace vonra::transport::wss
