/*
 * Checks how a relay address is split into host and port and how the agent's and ssh command's
 * WebSocket URLs are derived from it. SplitHostPort is held to Go's net.SplitHostPort results and
 * exact error texts. relayAddrToWSSURL and relayAddrToWSSSSHURL are checked with
 * VONRA_RELAY_WSS_URL unset, empty and set, each case in its own TempHome.
 */
#include "transport/relay_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/net.h"
#include "support/temp_home.h"

namespace vonra::transport {
namespace {

TEST(SplitHostPort, FollowsGoRulesAndTexts) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty: the split succeeds
  };
  // ":7443" and "host:" split without error, leaving the host or the port empty, and a zone such
  // as "%eth0" stays in the host; an empty address gets the bare message without the "address
  // ...:" prefix.
  const Case cases[] = {
      {"relay.example.com:7443", "relay.example.com", "7443", ""},
      {"relay.example.com", "", "", "address relay.example.com: missing port in address"},
      {"[::1]:7443", "::1", "7443", ""},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {":7443", "", "7443", ""},
      {"[fe80::1%eth0]:7443", "fe80::1%eth0", "7443", ""},
      {"host:", "host", "", ""},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:7443", "", "", "address [::1:7443: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
      {"", "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the address of the case being checked.
    SCOPED_TRACE(c.address);
    auto split = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(split) << split.error().Message();
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().Message(), c.error);
    }
  }
}

TEST(RelayAddress, DerivesTheWebSocketURLs) {
  struct Case {
    std::optional<std::string> override_url;  // VONRA_RELAY_WSS_URL; nullopt: unset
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
    support::TempHome env;
    // Both branches set the variable explicitly, so a value from the surrounding environment never
    // reaches a case that expects it unset.
    if (c.override_url) {
      env.Set("VONRA_RELAY_WSS_URL", *c.override_url);
    } else {
      env.Unset("VONRA_RELAY_WSS_URL");
    }
    // Both URLs come from the same address and the same environment, so the pair is checked
    // together.
    EXPECT_EQ(relayAddrToWSSURL(c.relay_addr), c.agent_url);
    EXPECT_EQ(relayAddrToWSSSSHURL(c.relay_addr), c.ssh_url);
  }
}

}  // namespace
}  // namespace vonra::transport
