// The WebSocket addresses of the relay, derived from its QUIC address
// ("relay.example.com:7443"): the same host on port 7444, path "/ws/agent"
// for the agent and "/ws/ssh" for the ssh command. VONRA_RELAY_WSS_URL
// overrides both (a local relay on other ports, a test).
#pragma once

#include <string>
#include <string_view>

namespace vonra::transport {

// The agent's WSS URL: VONRA_RELAY_WSS_URL unchanged when it is set and not
// empty, else "wss://<host>:7444/ws/agent".
std::string relayAddrToWSSURL(std::string_view relay_addr);

// The ssh command's WSS URL: VONRA_RELAY_WSS_URL with a final "/agent"
// dropped and "/ssh" appended when it is set and not empty, else
// "wss://<host>:7444/ws/ssh".
std::string relayAddrToWSSSSHURL(std::string_view relay_addr);

}  // namespace vonra::transport
