// How the relay is reached: the application protocols and where the
// WebSocket fallback listens. One name serves both transports — it is the
// ALPN on QUIC and the subprotocol of the WebSocket upgrade — and the relay
// tells an agent's connection from an ssh command's by it.
#pragma once

#include <string>
#include <string_view>

namespace vonra::wire {

// The agent: registration, heartbeats, service reports, and the streams the
// relay opens towards it.
inline constexpr std::string_view kAgentProtocol = "vonra/1";
// The ssh command: "ssh_dial" streams that become tunnels.
inline constexpr std::string_view kSSHProtocol = "vonra/ssh";

// The relay's QUIC address names port 7443; its WebSocket endpoint is the
// same host on this port, at these paths.
inline constexpr std::string_view kWSSPort = "7444";
inline constexpr std::string_view kAgentWSSPath = "/ws/agent";
inline constexpr std::string_view kSSHWSSPath = "/ws/ssh";

// The agent's WebSocket URL: `override_url` unchanged when not empty (a
// local relay on other ports, a test), else "wss://<host>:7444/ws/agent"
// for the relay address ("relay.example.com:7443").
std::string relayAddrToWSSURL(std::string_view relay_addr, std::string_view override_url = {});

// The ssh command's: `override_url` with a final "/agent" dropped and "/ssh"
// appended when not empty, else "wss://<host>:7444/ws/ssh".
std::string relayAddrToWSSSSHURL(std::string_view relay_addr, std::string_view override_url = {});

}  // namespace vonra::wire
