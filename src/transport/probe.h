// Choosing the transport for a connection to the relay: QUIC first, given a
// few seconds for the dial and handshake, then the WebSocket fallback for
// networks that drop UDP.
//
// When the caller remembers that the WebSocket was what connected last time
// (QUIC failed then), the WebSocket dial starts at once beside QUIC and the
// first to connect is taken, QUIC still preferred when it follows the
// WebSocket within a short grace; a network that still drops UDP then costs
// no QUIC wait. The caller says where and how and keeps the memory: nothing
// here reads the environment, touches files or writes the agent's status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/proxy.h"
#include "base/result.h"
#include "transport/device_conn.h"
#include "transport/quic/quic.h"
#include "transport/wss/tls_config.h"

namespace vonra::transport {

// With both dials under way: how long QUIC may still take, once the
// WebSocket has connected, to be taken instead. Long enough for a QUIC
// handshake that was merely slower; short beside the dial limit.
inline constexpr std::chrono::milliseconds kQUICGrace{100};

// What connected to this relay before, kept by the caller between probes.
struct TransportMemory {
  // The transport word ("quic", "wss") that connected last time, or empty.
  std::function<std::string()> recall;
  // Told the transport that connected now.
  std::function<void(std::string_view)> remember;
};

struct ProbeOptions {
  std::string relay_address;  // QUIC: "host:port"
  std::string wss_url;        // the WebSocket fallback
  // The proxy variables the WebSocket dial honours (QUIC, over UDP, goes
  // direct whatever they say).
  ProxyEnv wss_proxy = {};
  // The application protocol: the ALPN on QUIC (added to quic_tls), the
  // subprotocol on the WebSocket.
  std::string protocol;
  TLSClientConfig quic_tls;
  wss::TLSClientConfig wss_tls;
  QUICSettings quic_settings = DefaultSettings();
  // How long QUIC may take before the WebSocket is tried: what a network
  // that silently drops UDP costs per attempt.
  std::chrono::milliseconds quic_dial_limit = std::chrono::seconds(3);
  // With both dials under way: how long QUIC may still take, once the
  // WebSocket has connected, to be taken instead.
  std::chrono::milliseconds quic_grace = kQUICGrace;
  // Empty functions: nothing is remembered, every probe tries QUIC alone
  // first.
  TransportMemory memory;
  // Ends an attempt early (the agent stopping).
  Context ctx = Context::Background();
};

struct ProbedConnection {
  std::shared_ptr<DeviceConn> conn;
  std::string transport;  // "quic" or "wss"
};

// Connects the agent: QUIC, else WSS. Logs which transport it got and tells
// `on_transport` ("quic" or "wss") before returning. Fails with
// "QUIC: <why>; WSS: <why>" when neither works.
[[nodiscard]] Result<ProbedConnection> probeAndConnect(
    const ProbeOptions& options, const std::function<void(std::string_view)>& on_transport = {});

// Connects the ssh command the same way; logs nothing.
[[nodiscard]] Result<ProbedConnection> probeSSHConnect(const ProbeOptions& options);

}  // namespace vonra::transport
