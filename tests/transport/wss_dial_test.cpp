// DialWSS, with the agent's and the ssh command's subprotocols, against the
// devstack relay's WebSocket endpoint: real TLS with certificates made for
// each test, yamux streams both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "relay/wss_endpoint.h"
#include "support/poll.h"
#include "transport/wss/yamux_conn.h"
#include "wire/protocol.h"
#include "wss_fixture.h"

namespace vonra::transport {
namespace {

using devstack::relay::DeviceSession;
using devstack::relay::WSSEndpoint;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wss::testing::kDeadline;
using wss::testing::Material;
using wss::testing::Pattern;

// Copies everything a stream sends back to it, then closes it.
void echo(std::shared_ptr<Stream> stream) {
  // Reads and writes back until either call fails; the Close afterwards lets the peer's read end
  // with EOF.
  char buf[16 * 1024];
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) break;
    if (!stream->Write(std::string_view(buf, *n))) break;
  }
  (void)stream->Close();
}

// Each test runs the devstack relay endpoint on an ephemeral loopback port, with the relay
// certificate and the device CA for client authentication. Its session handler accepts streams in
// a loop and echoes each one on a detached thread, returning once AcceptStream fails.
class WSSDial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = WSSEndpoint::Start({.listen = "127.0.0.1:0",
                                        .cert_pem = material_.relay.PEM(),
                                        .key_pem = Material::KeyPEM(material_.relay),
                                        .client_ca_pem = material_.device_ca.PEM(),
                                        .on_session = [](std::shared_ptr<DeviceSession> s) {
                                          // The relay echoes every stream the device opens.
                                          for (;;) {
                                            auto stream =
                                                s->conn->AcceptStream(Context::Background());
                                            if (!stream) return;
                                            // The detached thread holds its own shared_ptr to the
                                            // stream, so the stream outlives this loop iteration.
                                            std::thread(echo, *stream).detach();
                                          }
                                        }});
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    endpoint_ = std::move(*endpoint);
  }

  std::string SSHURL() const {
    return "wss://127.0.0.1:" + std::to_string(endpoint_->Port()) + "/ws/ssh";
  }

  Material material_;
  // Declared after material_, so the endpoint is destroyed before the certificates it was started
  // with.
  std::unique_ptr<WSSEndpoint> endpoint_;
};

TEST_F(WSSDial, StreamsFlowBothWaysOverYamux) {
  auto conn = DialWSS(Context::Background(), endpoint_->AgentURL(), wire::kAgentProtocol,
                      material_.Client());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The relay registers the session on its own schedule after DialWSS returns, so the lookup is
  // polled.
  ASSERT_TRUE(support::Eventually([&] { return endpoint_->AgentSession("dev-1") != nullptr; }));
  auto session = endpoint_->AgentSession("dev-1");
  EXPECT_EQ(session->subprotocol, "vonra/1");

  // Streams the agent opens, several at once, each with its own bytes.
  constexpr int kStreams = 8;
  std::vector<std::thread> tasks;
  std::vector<std::string> echoed(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    tasks.emplace_back([&, i] {
      auto stream = (*conn)->OpenStreamSync(Context::Background());
      ASSERT_TRUE(stream) << stream.error().Message();
      // Each stream gets its own length (700 KiB + i) and seed, so swapped or mixed streams would
      // come back different.
      const std::string data = Pattern(700 * 1024 + i, i + 1);
      // Writes on a separate thread because the echo answers while the data is still arriving;
      // writing 700 KiB without reading could block once the windows fill.
      std::thread writer([&] {
        ASSERT_TRUE((*stream)->Write(data));
        ASSERT_TRUE((*stream)->Close());
      });
      std::string got(data.size(), '\0');
      ASSERT_TRUE(ReadFull(**stream, got));
      writer.join();
      char more;
      // After the exact echo, one more Read must give EOF, which proves nothing extra came back
      // and the relay closed after our Close.
      auto end = (*stream)->Read(std::span<char>(&more, 1));
      EXPECT_TRUE(!end && end.error().Is(kEOF));
      EXPECT_TRUE(got == data) << "stream " << i << " came back different";
    });
  }
  for (auto& t : tasks)
    t.join();

  // A stream the relay opens towards the agent.
  std::thread relay_side([&] {
    // A stream opened by the relay is not echoed: the agent side below accepts it and answers by
    // hand.
    auto stream = session->conn->OpenStreamSync(Context::Background());
    ASSERT_TRUE(stream) << stream.error().Message();
    ASSERT_TRUE((*stream)->Write("ping"));
    std::string reply(4, '\0');
    ASSERT_TRUE(ReadFull(**stream, reply));
    EXPECT_EQ(reply, "pong");
    (void)(*stream)->Close();
  });
  auto inbound = (*conn)->AcceptStream(Context::Background());
  ASSERT_TRUE(inbound) << inbound.error().Message();
  std::string ping(4, '\0');
  ASSERT_TRUE(ReadFull(**inbound, ping));
  EXPECT_EQ(ping, "ping");
  ASSERT_TRUE((*inbound)->Write("pong"));
  relay_side.join();
  ASSERT_TRUE((*conn)->Close());
}

TEST_F(WSSDial, SSHDialUsesItsOwnPathAndSubprotocol) {
  auto conn = DialWSS(Context::Background(), SSHURL(), wire::kSSHProtocol, material_.Client());
  ASSERT_TRUE(conn) << conn.error().Message();
  // Polls Sessions() rather than AgentSession, since an ssh session is not listed as an agent.
  ASSERT_TRUE(support::Eventually([&] { return !endpoint_->Sessions().empty(); }));
  auto session = endpoint_->Sessions().front();
  EXPECT_EQ(session->device_id, "dev-1");
  EXPECT_EQ(session->path, "/ws/ssh");
  EXPECT_EQ(session->subprotocol, "vonra/ssh");
  EXPECT_EQ(endpoint_->AgentSession("dev-1"), nullptr) << "an ssh session is not an agent";

  // And the agent's dial does not fit the ssh path.
  auto wrong = DialWSS(Context::Background(), SSHURL(), wire::kAgentProtocol, material_.Client());
  // The endpoint answers 400 to the agent's subprotocol on the ssh path, so the dial fails in the
  // WebSocket upgrade.
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("got 400"));
}

TEST_F(WSSDial, FailuresNameTheURLAndTheCause) {
  const auto other_ca = support::CA::Create("Other CA");
  // A client certificate with the expected device name but issued by a CA that the relay does not
  // trust.
  const auto stranger = other_ca.Issue({.common_name = "dev-1", .client = true});
  struct Case {
    std::string name;
    std::string url;
    wss::TLSClientConfig tls;
    std::string cause;
  };
  // A client certificate that the relay rejects shows up during the WebSocket handshake, after the
  // client's side of TLS has finished, not as a TLS verification error.
  const Case cases[] = {
      {"client certificate from another CA",
       endpoint_->AgentURL(),
       {stranger.PEM(), Material::KeyPEM(stranger), material_.relay_ca.PEM()},
       "websocket handshake: "},
      {"relay certificate not in the trust pool",
       endpoint_->AgentURL(),
       {material_.device.PEM(), Material::KeyPEM(material_.device), other_ca.PEM()},
       "tls: failed to verify certificate: "},
      {"nothing listening", "wss://127.0.0.1:1/ws/agent", material_.Client(),
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"not a wss URL", "ws://127.0.0.1:1/ws/agent", material_.Client(),
       "unsupported scheme \"ws\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialWSS(Context::Background(), c.url, wire::kAgentProtocol, c.tls);
    ASSERT_FALSE(conn);
    // Each message starts with the dialed URL and then names its cause.
    EXPECT_THAT(conn.error().Message(), StartsWith("wss dial " + c.url + ": "));
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.cause));
  }
  // None of the failed dials left a session on the relay.
  EXPECT_TRUE(endpoint_->Sessions().empty());
}

TEST_F(WSSDial, EitherSideClosingEndsTheConnection) {
  // The agent closes: the relay's session ends and leaves the registry.
  {
    auto conn = DialWSS(Context::Background(), endpoint_->AgentURL(), wire::kAgentProtocol,
                        material_.Client());
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(support::Eventually([&] { return endpoint_->AgentSession("dev-1") != nullptr; }));
    auto session = endpoint_->AgentSession("dev-1");
    ASSERT_TRUE((*conn)->Close());
    EXPECT_TRUE((*conn)->Done().WaitFor(kDeadline));
    EXPECT_TRUE(session->conn->Done().WaitFor(kDeadline));
    EXPECT_TRUE(support::Eventually([&] { return endpoint_->Sessions().empty(); }));
    // Once closed, the connection refuses new streams.
    EXPECT_FALSE((*conn)->OpenStreamSync(Context::Background()));
  }
  // The relay closes: the agent's Done fires and waiting calls fail.
  {
    auto conn = DialWSS(Context::Background(), endpoint_->AgentURL(), wire::kAgentProtocol,
                        material_.Client());
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(support::Eventually([&] { return endpoint_->AgentSession("dev-1") != nullptr; }));
    std::optional<Error> accept_error;
    // Captures the connection's shared_ptr by value and blocks in AcceptStream; only the relay's
    // close can end that wait, with an error.
    std::thread acceptor([&, c = *conn] {
      auto s = c->AcceptStream(Context::Background());
      if (!s) accept_error = s.error();
    });
    ASSERT_TRUE(endpoint_->AgentSession("dev-1")->conn->Close());
    EXPECT_TRUE((*conn)->Done().WaitFor(kDeadline));
    acceptor.join();
    EXPECT_TRUE(accept_error.has_value());
    EXPECT_FALSE((*conn)->OpenStreamSync(Context::Background()));
  }
}

// The trust pool holds anchors, not only roots: a relay leaf issued by a CA
// and pinned alone is trusted (as QUIC trusts it), while another leaf of the
// same CA is not, and the relay's name is still checked.
TEST(WSSDialTrust, EveryPinnedCertificateIsAnAnchor) {
  Material material;
  const support::Cert& relay = material.relay;
  // Issued by the same CA with names that match the dial address, but not pinned, so it must be
  // refused when only the relay leaf is trusted.
  const support::Cert sibling = material.relay_ca.Issue({.common_name = "other relay",
                                                         .dns_names = {"localhost"},
                                                         .ip_addresses = {"127.0.0.1"},
                                                         .server = true});
  const support::Cert misnamed = material.relay_ca.Issue(
      {.common_name = "relay", .dns_names = {"relay.example.com"}, .server = true});
  const std::string ca = material.relay_ca.PEM();
  struct Case {
    std::string name;
    // A reference into locals of this test, which outlive the cases array.
    const support::Cert& presented;
    std::string chain_pem;  // what the relay sends
    std::string pool_pem;   // what the device trusts
    bool connects;
  };
  const Case cases[] = {
      {"CA-issued leaf pinned alone", relay, relay.PEM(), relay.PEM(), true},
      {"pinned leaf, the relay sends its CA along", relay, relay.PEM() + ca, relay.PEM(), true},
      {"the CA pinned", relay, relay.PEM(), ca, true},
      {"another leaf of the same CA", sibling, sibling.PEM(), relay.PEM(), false},
      {"another leaf of the same CA, sent with the CA", sibling, sibling.PEM() + ca, relay.PEM(),
       false},
      {"pinned leaf that names another host", misnamed, misnamed.PEM(), misnamed.PEM(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case sends chain_pem with the presented certificate's key and asks for
    // client certificates from the device CA.
    wss::testing::TestServer server(
        {c.chain_pem, Material::KeyPEM(c.presented), material.device_ca.PEM()});
    auto conn = DialWSS(Context::Background(), server.URL(), wire::kAgentProtocol,
                        {material.device.PEM(), Material::KeyPEM(material.device), c.pool_pem});
    if (c.connects) {
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_TRUE(server.Next().ws) << "the relay saw no connection";
      EXPECT_TRUE((*conn)->Close());
    } else {
      ASSERT_FALSE(conn) << "connected to a relay outside the trust pool";
      EXPECT_THAT(conn.error().Message(), HasSubstr("tls: failed to verify certificate: "));
      // A refused dial leaves the test server with no connection waiting.
      EXPECT_EQ(server.Waiting(), 0u);
    }
  }
}

TEST(WSSDialText, TextMessageFromTheRelayEndsTheConnection) {
  Material material;
  wss::testing::TestServer server(material.Server());
  auto conn = DialWSS(Context::Background(), server.URL(), wire::kAgentProtocol, material.Client());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto relay = server.Next();
  ASSERT_TRUE(relay.ws);
  // A text frame where the yamux connection expects binary data makes the agent end the
  // connection.
  ASSERT_TRUE(relay.ws->WriteText("{\"type\":\"hello\"}"));

  EXPECT_TRUE((*conn)->Done().WaitFor(kDeadline));
  EXPECT_FALSE((*conn)->AcceptStream(Context::Background()));
  char buf[64];
  for (;;) {  // the relay reads the agent's close: status 1003
    auto n = relay.ws->Read(buf);
    // Skips any data still arriving until the read fails with the agent's close; 1003 is the
    // WebSocket close code for unsupported data.
    if (n) continue;
    EXPECT_THAT(n.error().Message(), HasSubstr("status 1003"));
    break;
  }
}

}  // namespace
}  // namespace vonra::transport
