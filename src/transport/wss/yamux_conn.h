// The WebSocket transport to the relay as a DeviceConn: a WebSocket over TLS
// (port 7444 of the relay host) carrying a yamux session in which the agent
// is always the client. The fallback when QUIC is blocked.
//
//   auto conn = DialWSS(ctx, wire::relayAddrToWSSURL(relay_addr), wire::kAgentProtocol,
//                       wss::TLSClientConfig::FromIdentity(id));
//   if (!conn) return Fail(conn.error());   // "wss dial wss://…: …"
//   auto stream = (*conn)->OpenStreamSync(ctx);
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/proxy.h"
#include "base/result.h"
#include "transport/device_conn.h"
#include "transport/wss/tls_config.h"
#include "transport/yamux/session.h"

namespace vonra::transport {

// The agent's multiplexer settings: the yamux defaults — keep-alive ping
// every 30 s answered within 10 s, 10 s connection write time-out, 256 KiB
// stream windows that never grow, a backlog of 256 unaccepted streams, 75 s
// to acknowledge a stream we open, 5 min for the relay to end its direction
// after we closed a stream.
yamux::Config yamuxClientConfig();

// Opens the WebSocket to `url` with `subprotocol` (through the proxy `proxy`
// names for it, see wss::Dial) and starts a yamux client session on it. The
// TCP connection, proxy tunnel, TLS handshake and upgrade together get
// 30 s (or less, when `ctx` ends sooner), so a relay that accepts the
// connection and then never answers cannot hold the caller for ever.
// Errors: "wss dial <url>: …", "yamux client: …".
[[nodiscard]] Result<std::shared_ptr<DeviceConn>> DialWSS(const Context& ctx, std::string_view url,
                                                          std::string_view subprotocol,
                                                          const wss::TLSClientConfig& tls,
                                                          const ProxyEnv& proxy = {});

// The yamux adapter: a session (client or server side) as a DeviceConn.
// Close closes the session, and with it the WebSocket (status 1000); Done
// fires once the session has ended for whatever reason. Dropping the last
// reference closes the session too. Fails only when no task can be started
// for the watch.
[[nodiscard]] Result<std::shared_ptr<DeviceConn>> WrapYamux(
    std::unique_ptr<yamux::Session> session);

}  // namespace vonra::transport
