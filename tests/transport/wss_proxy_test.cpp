// DialWSS through an HTTP CONNECT proxy (support/connect_proxy.h) to the
// devstack relay's WebSocket endpoint: which variables send it there, what
// bypasses it, and what a refusal says — never the credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "relay/wss_endpoint.h"
#include "support/connect_proxy.h"
#include "support/poll.h"
#include "transport/wss/yamux_conn.h"
#include "wire/protocol.h"
#include "wss_fixture.h"

namespace vonra::transport {
namespace {

using devstack::relay::DeviceSession;
using devstack::relay::WSSEndpoint;
using ::testing::HasSubstr;
using ::testing::Not;
using wss::testing::Material;

constexpr std::string_view kPassword = "s3cr%et";  // percent-encoded "s3cr%25et" in URLs

class WSSProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = WSSEndpoint::Start({.listen = "127.0.0.1:0",
                                        .cert_pem = material_.relay.PEM(),
                                        .key_pem = Material::KeyPEM(material_.relay),
                                        .client_ca_pem = material_.device_ca.PEM(),
                                        .on_session = [](std::shared_ptr<DeviceSession> s) {
                                          // The relay echoes one stream's bytes.
                                          auto stream =
                                              s->conn->AcceptStream(Context::Background());
                                          if (!stream) return;
                                          char buf[64];
                                          auto n = (*stream)->Read(buf);
                                          if (n) (void)(*stream)->Write(std::string_view(buf, *n));
                                          (void)(*stream)->Close();
                                        }});
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    endpoint_ = std::move(*endpoint);
  }

  std::string relayAuthority() const { return "127.0.0.1:" + std::to_string(endpoint_->Port()); }

  Result<std::shared_ptr<DeviceConn>> dial(const ProxyEnv& env) {
    return DialWSS(Context::Background(), endpoint_->AgentURL(), wire::kAgentProtocol,
                   material_.Client(), env);
  }

  // A stream the relay answers: the connection really reaches it.
  static void expectEcho(DeviceConn& conn) {
    auto stream = conn.OpenStreamSync(Context::Background());
    ASSERT_TRUE(stream) << stream.error().Message();
    ASSERT_TRUE((*stream)->Write("through"));
    char buf[16];
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string_view(buf, *n), "through");
  }

  Material material_;
  std::unique_ptr<WSSEndpoint> endpoint_;
};

TEST_F(WSSProxy, TheDialGoesThroughTheProxyTheEnvironmentNames) {
  support::ConnectProxy proxy({.user = "alice", .password = std::string(kPassword)});
  ASSERT_TRUE(proxy.Started());
  const std::string url = "http://alice:s3cr%25et@" + proxy.Address();
  struct Case {
    std::string name;
    ProxyEnv env;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", {.https_proxy_upper = url}},
      {"https_proxy", {.https_proxy = url}},
      {"ALL_PROXY", {.all_proxy_upper = url}},
      {"NO_PROXY naming another host", {.https_proxy_upper = url, .no_proxy_upper = "example.com"}},
  };
  int tunnels = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(c.env);
    ASSERT_TRUE(conn) << conn.error().Message();
    expectEcho(**conn);
    EXPECT_EQ(proxy.Tunnels(), ++tunnels);
    EXPECT_EQ(proxy.Targets().back(), relayAuthority());
    (void)(*conn)->Close();
  }
}

TEST_F(WSSProxy, NoProxyOrNoVariableGoesDirect) {
  support::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Started());
  const std::string url = "http://" + proxy.Address();
  struct Case {
    std::string name;
    ProxyEnv env;
  };
  const Case cases[] = {
      {"no variable", {}},
      {"only http_proxy, which is for http", {.http_proxy = url, .http_proxy_upper = url}},
      {"NO_PROXY naming the relay's address",
       {.https_proxy_upper = url, .no_proxy_upper = "127.0.0.1"}},
      {"NO_PROXY *", {.all_proxy = url, .no_proxy = "*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(c.env);
    ASSERT_TRUE(conn) << conn.error().Message();
    expectEcho(**conn);
    (void)(*conn)->Close();
  }
  EXPECT_EQ(proxy.Tunnels(), 0);
  EXPECT_TRUE(proxy.Targets().empty());
}

TEST_F(WSSProxy, AFailedProxyIsNamedWithoutItsCredentials) {
  support::ConnectProxy needs_credentials({.user = "alice", .password = std::string(kPassword)});
  support::ConnectProxy refusing({.refuse = true});
  ASSERT_TRUE(needs_credentials.Started() && refusing.Started());
  // A port nothing listens on: a proxy that has gone away.
  auto closed = TCPListener::Listen(0);
  ASSERT_TRUE(closed);
  const std::string gone = "127.0.0.1:" + std::to_string((*closed)->Port());
  (*closed)->Close();
  closed->reset();

  const std::string wss = "wss dial " + endpoint_->AgentURL() + ": ";
  struct Case {
    std::string name;
    std::string proxy_url;  // in HTTPS_PROXY
    std::string error;
  };
  const Case cases[] = {
      {"a wrong password", "http://alice:wrong-s3cret@" + needs_credentials.Address(),
       wss + "proxy http://" + needs_credentials.Address() + ": refused CONNECT " +
           relayAuthority() + ": 407 Proxy Authentication Required"},
      {"no credentials", "http://" + needs_credentials.Address(),
       wss + "proxy http://" + needs_credentials.Address() + ": refused CONNECT " +
           relayAuthority() + ": 407 Proxy Authentication Required"},
      {"a proxy that refuses", "http://alice:wrong-s3cret@" + refusing.Address(),
       wss + "proxy http://" + refusing.Address() + ": refused CONNECT " + relayAuthority() +
           ": 403 Forbidden"},
      {"a proxy that is gone", "http://alice:wrong-s3cret@" + gone,
       wss + "proxy http://" + gone + ": dial tcp " + gone + ": connect: connection refused"},
      {"a SOCKS proxy", "socks5h://alice:wrong-s3cret@" + refusing.Address(),
       wss + "proxy socks5h://" + refusing.Address() +
           ": socks5h:// proxies are not supported for the WebSocket; use an http:// proxy"},
      {"an HTTPS proxy", "https://alice:wrong-s3cret@" + refusing.Address(),
       wss + "proxy https://" + refusing.Address() +
           ": https:// proxies are not supported for the WebSocket; use an http:// proxy"},
      {"a proxy URL that does not parse", "http://alice:wrong-s3cret@127.0.0.1:99999",
       wss + "HTTPS_PROXY: bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial({.https_proxy_upper = c.proxy_url});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), c.error);
    EXPECT_THAT(conn.error().Message(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(conn.error().Message(), Not(HasSubstr("alice")));
  }
  EXPECT_EQ(needs_credentials.Refused(), 2);
  EXPECT_EQ(refusing.Refused(), 1);
  EXPECT_EQ(needs_credentials.Tunnels() + refusing.Tunnels(), 0);
}

}  // namespace
}  // namespace vonra::transport
