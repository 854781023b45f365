// The WebSocket's way through an HTTP proxy, private to this folder: a
// CONNECT tunnel over the socket to the proxy, after which TLS and the
// upgrade run inside it as they would on a direct connection.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/proxy.h"
#include "base/result.h"
#include "transport/tcp.h"

namespace vonra::transport::wss::detail {

// Asks the HTTP proxy `proxy`, at the other end of `socket`, for a tunnel
// to `authority` ("host:port", an IPv6 host in brackets): "CONNECT
// authority HTTP/1.1" with Host and, when the proxy URL carries them, Basic
// credentials. Reads the answer's head up to its blank line and not a byte
// beyond (16 KiB at most). A 2xx answer opens the tunnel; any other fails
// with "proxy <scheme://host:port>: refused CONNECT <authority>: <status
// and reason>" (the credentials never shown). `ctx` ending drops the socket
// and fails it.
[[nodiscard]] Result<void> openTunnel(const Context& ctx, SocketStream& socket,
                                      const ProxyURL& proxy, std::string_view authority);

}  // namespace vonra::transport::wss::detail
