// `vonra up` where QUIC is blocked and the WebSocket must go through an HTTP
// proxy (support/connect_proxy.h): the proxy the environment names carries
// it, NO_PROXY sends it direct, and a refusal is logged without the
// credentials.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "support/connect_proxy.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AgentProxyE2E : public AgentE2E {
 protected:
  // "127.0.0.1:<port>" of the relay's WebSocket: what the agent asks the
  // proxy for.
  std::string wssAuthority() const {
    const std::string rest = wss_url_.substr(wss_url_.find("://") + 3);
    return rest.substr(0, rest.find('/'));
  }
};

TEST_F(AgentProxyE2E, TheWebSocketGoesThroughTheProxyWhenQUICIsBlocked) {
  support::ConnectProxy proxy({.user = "alice", .password = "pr0xy-pass"});
  ASSERT_TRUE(proxy.Started());
  Admin("POST", "/admin/quic-silent?on=1");
  agent_env_["HTTPS_PROXY"] = "http://alice:pr0xy-pass@" + proxy.Address();
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();
  EXPECT_TRUE(agent->WaitForErrors("heartbeat ok  device=" + device_id_)) << agent->Errors();
  EXPECT_EQ(Field(RelaySession(), {"transport"}), "wss");
  EXPECT_GE(proxy.Tunnels(), 1);
  ASSERT_FALSE(proxy.Targets().empty());
  EXPECT_EQ(proxy.Targets().front(), wssAuthority());
  EXPECT_THAT(agent->Errors() + agent->Output(), Not(HasSubstr("pr0xy-pass")));
}

TEST_F(AgentProxyE2E, NoProxyNamingTheRelaySendsTheWebSocketDirect) {
  support::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Started());
  Admin("POST", "/admin/quic-silent?on=1");
  agent_env_["https_proxy"] = "http://" + proxy.Address();
  agent_env_["no_proxy"] = "example.com, 127.0.0.1";
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();
  EXPECT_EQ(Field(RelaySession(), {"transport"}), "wss");
  EXPECT_EQ(proxy.Tunnels(), 0);
  EXPECT_TRUE(proxy.Targets().empty());
}

TEST_F(AgentProxyE2E, AProxyThatRefusesIsNamedInTheLogWithoutTheCredentials) {
  support::ConnectProxy proxy({.user = "alice", .password = "the-right-one"});
  ASSERT_TRUE(proxy.Started());
  Admin("POST", "/admin/quic-silent?on=1");
  agent_env_["ALL_PROXY"] = "http://alice:wr0ng-pass@" + proxy.Address();
  auto agent = StartAgent();
  const std::string refusal = "proxy http://" + proxy.Address() + ": refused CONNECT " +
                              wssAuthority() + ": 407 Proxy Authentication Required";
  ASSERT_TRUE(agent->WaitForErrors(refusal)) << agent->Errors();
  EXPECT_THAT(agent->Errors(), HasSubstr("connection lost: QUIC: "));
  EXPECT_GE(proxy.Refused(), 1);
  EXPECT_EQ(proxy.Tunnels(), 0);
  EXPECT_THAT(agent->Errors() + agent->Output(), Not(HasSubstr("wr0ng-pass")));
  EXPECT_THAT(agent->Errors() + agent->Output(), Not(HasSubstr("alice")));
}

}  // namespace
}  // namespace vonra::e2e
