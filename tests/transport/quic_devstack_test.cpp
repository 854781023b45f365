// The devstack relay's QUIC endpoint: sessions named by the device
// certificate, streams both ways, and the switch that makes it look blocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/quic_endpoint.h"
#include "support/poll.h"
#include "transport/quic/quic.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

using devstack::relay::QUICEndpoint;

// Starts the relay's QUIC endpoint on a free loopback port, with the fixture's relay certificate
// and the CA as the root for client certificates. On failure it records a non-fatal failure and
// returns null, so each caller asserts on the result.
std::unique_ptr<QUICEndpoint> StartEndpoint(const QUICPki& pki) {
  auto ep = QUICEndpoint::Start({.listen = "127.0.0.1:0",
                                 .cert_pem = pki.relay.PEM(),
                                 .key_pem = pki.relay.key.PEM(),
                                 .client_ca_pem = pki.ca.PEM(),
                                 .on_session = {}});
  if (!ep) ADD_FAILURE() << ep.error().Message();
  return ep ? std::move(*ep) : nullptr;
}

// Polls the endpoint until it lists at least `count` sessions, then returns the last entry. If
// polling gives up first, `last` stays null; the result of Eventually is ignored, so callers check
// for null instead.
std::shared_ptr<devstack::relay::DeviceSession> WaitSession(const QUICEndpoint& ep,
                                                            std::size_t count) {
  std::shared_ptr<devstack::relay::DeviceSession> last;
  support::Eventually([&] {
    auto sessions = ep.Sessions();
    if (sessions.size() < count) return false;
    last = sessions.back();
    return true;
  });
  return last;
}

TEST(QUICDevstackEndpoint, AgentAndSSHSessions) {
  QUICPki pki;
  auto ep = StartEndpoint(pki);
  ASSERT_TRUE(ep);
  auto ctx = Context::Background().WithTimeout(5s);

  auto agent = DialQUIC(ctx, ep->Address(), pki.Client({"vonra/1"}), AgentSettings());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto session = WaitSession(*ep, 1);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->device_id, "device-1");
  EXPECT_EQ(session->subprotocol, "vonra/1");
  EXPECT_EQ(ep->AgentSession("device-1"), session);

  // The relay opens a stream towards the agent.
  auto out = session->conn->OpenStreamSync(ctx);
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Write("batch_command"));
  ASSERT_TRUE((*out)->Close());
  auto in = (*agent)->AcceptStream(ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(**in).value_or("<error>"), "batch_command");

  // A second dial with the same device certificate but the ssh protocol. The check below requires
  // that AgentSession keeps returning the agent's session, not this newer one.
  auto ssh = DialQUIC(ctx, ep->Address(), pki.Client({"vonra/ssh"}), DefaultSettings());
  ASSERT_TRUE(ssh) << ssh.error().Message();
  auto ssh_session = WaitSession(*ep, 2);
  ASSERT_TRUE(ssh_session);
  EXPECT_EQ(ssh_session->subprotocol, "vonra/ssh");
  EXPECT_EQ(ep->AgentSession("device-1"), session) << "an ssh session is not the agent's";

  // A session leaves the registry when its connection ends.
  ASSERT_TRUE(WrapQUIC(*agent)->Close());
  // Waits until the relay's own side has seen the close. Removal from the registry may still lag
  // behind, so it is polled rather than checked once.
  ASSERT_TRUE(session->conn->Done().WaitFor(5s));
  EXPECT_TRUE(support::Eventually([&] { return ep->AgentSession("device-1") == nullptr; }));
}

TEST(QUICDevstackEndpoint, SilentEndpointLooksBlocked) {
  QUICPki pki;
  auto ep = StartEndpoint(pki);
  ASSERT_TRUE(ep);
  ep->SetSilent(true);
  // A silent endpoint never answers, so the dial can only end at the 500 ms context deadline, not
  // with a handshake error.
  auto conn = DialQUIC(Context::Background().WithTimeout(500ms), ep->Address(), pki.Client(),
                       AgentSettings());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(kDeadlineExceeded)) << conn.error().Message();
  EXPECT_TRUE(ep->Sessions().empty());
}

TEST(QUICDevstackEndpoint, RefusesBadKeyMaterial) {
  QUICPki pki;
  // Only the certificate is malformed, so the error must name the relay certificate.
  auto ep = QUICEndpoint::Start({.listen = "127.0.0.1:0",
                                 .cert_pem = "not a certificate",
                                 .key_pem = pki.relay.key.PEM(),
                                 .client_ca_pem = pki.ca.PEM(),
                                 .on_session = {}});
  ASSERT_FALSE(ep);
  EXPECT_THAT(ep.error().Message(), ::testing::HasSubstr("relay quic endpoint: relay certificate"));
}

}  // namespace
}  // namespace vonra::transport::testing
