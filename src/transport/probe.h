// Choosing the transport for a connection to the relay: QUIC first, given 3 s
// for the dial and handshake, then the WebSocket fallback for networks that
// drop UDP. Every call tries QUIC again; nothing is remembered between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/device_conn.h"
#include "transport/quic/quic.h"
#include "transport/wss/tls_config.h"

namespace vonra::transport {

// Connects the agent: QUIC with its keep-alive settings, else WSS. Logs which
// transport it got and records it in the status record. Fails with
// "QUIC: <why>; WSS: <why>" when neither works.
[[nodiscard]] Result<std::shared_ptr<DeviceConn>> probeAndConnect(
    std::string_view relay_addr, const TLSClientConfig& quic_tls,
    const wss::TLSClientConfig& wss_tls);

struct SSHConnection {
  std::shared_ptr<DeviceConn> conn;
  std::string transport;  // "quic" or "wss"
};

// Connects the ssh command the same way, with the transport's default QUIC
// settings and the ssh endpoints; logs nothing and records nothing.
[[nodiscard]] Result<SSHConnection> probeSSHConnect(std::string_view relay_addr,
                                                    const TLSClientConfig& quic_tls,
                                                    const wss::TLSClientConfig& wss_tls);

}  // namespace vonra::transport
