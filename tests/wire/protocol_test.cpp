#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vonra::wire {
namespace {

TEST(RelayAddress, DerivesTheWebSocketURLs) {
  struct Case {
    std::optional<std::string> override_url;  // what VONRA_RELAY_WSS_URL names; nullopt: unset
    std::string relay_addr;
    std::string agent_url;
    std::string ssh_url;
  };
  const Case cases[] = {
      {std::nullopt, "relay.example.com:7443", "wss://relay.example.com:7444/ws/agent",
       "wss://relay.example.com:7444/ws/ssh"},
      // Whatever port the relay address names, WSS is on 7444.
      {std::nullopt, "10.0.0.5:9000", "wss://10.0.0.5:7444/ws/agent", "wss://10.0.0.5:7444/ws/ssh"},
      // No port, or a split that fails: the whole address is the host.
      {std::nullopt, "relay.example.com", "wss://relay.example.com:7444/ws/agent",
       "wss://relay.example.com:7444/ws/ssh"},
      {std::nullopt, "::1", "wss://::1:7444/ws/agent", "wss://::1:7444/ws/ssh"},
      {std::nullopt, ":7443", "wss://:7443:7444/ws/agent", "wss://:7443:7444/ws/ssh"},
      // A bracketed IPv6 host goes in without its brackets.
      {std::nullopt, "[::1]:7443", "wss://::1:7444/ws/agent", "wss://::1:7444/ws/ssh"},
      // An empty override is no override.
      {"", "relay.example.com:7443", "wss://relay.example.com:7444/ws/agent",
       "wss://relay.example.com:7444/ws/ssh"},
      {"wss://127.0.0.1:17444/ws/agent", "relay.example.com:7443", "wss://127.0.0.1:17444/ws/agent",
       "wss://127.0.0.1:17444/ws/ssh"},
      // Only a final "/agent" is replaced; otherwise "/ssh" is appended.
      {"wss://r:1/tunnel", "x:7443", "wss://r:1/tunnel", "wss://r:1/tunnel/ssh"},
      {"wss://r:1/ws/agent/", "x:7443", "wss://r:1/ws/agent/", "wss://r:1/ws/agent//ssh"},
      {"wss://r:1/ws/Agent", "x:7443", "wss://r:1/ws/Agent", "wss://r:1/ws/Agent/ssh"},
      {"/agent", "x:7443", "/agent", "/ssh"},
      {"agent", "x:7443", "agent", "agent/ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_addr + " with " + c.override_url.value_or("(unset)"));
    const std::string override_url = c.override_url.value_or("");
    EXPECT_EQ(relayAddrToWSSURL(c.relay_addr, override_url), c.agent_url);
    EXPECT_EQ(relayAddrToWSSSSHURL(c.relay_addr, override_url), c.ssh_url);
  }
}

}  // namespace
}  // namespace vonra::wire
