// Choosing the transport against the devstack relay's two endpoints: QUIC
// when it answers, the WebSocket when UDP is dropped, both causes when
// neither works.
#include "transport/probe.h"

#include <gtest/gtest.h>

#include "relay/quic_endpoint.h"
#include "relay/wss_endpoint.h"
#include "status/status.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

// The relay's two endpoints on free loopback ports, with VONRA_RELAY_WSS_URL
// naming the WebSocket one (it is not on port 7444 of the relay's host).
struct Relay {
  Relay() {
    auto q = devstack::relay::QUICEndpoint::Start({.listen = "127.0.0.1:0",
                                                   .cert_pem = pki.relay.PEM(),
                                                   .key_pem = pki.relay.key.PEM(),
                                                   .client_ca_pem = pki.ca.PEM(),
                                                   .on_session = {}});
    auto w = devstack::relay::WSSEndpoint::Start({.listen = "127.0.0.1:0",
                                                  .cert_pem = pki.relay.PEM(),
                                                  .key_pem = pki.relay.key.PEM(),
                                                  .client_ca_pem = pki.ca.PEM(),
                                                  .on_session = {}});
    if (!q || !w) throw std::runtime_error("relay endpoints did not start");
    quic = std::move(*q);
    wss = std::move(*w);
    env.Set("VONRA_RELAY_WSS_URL", wss->AgentURL());
  }
  wss::TLSClientConfig WSSClient() const {
    return {pki.device.PEM(), pki.device.key.PEM(), pki.ca.PEM()};
  }

  support::TempHome env;
  QUICPki pki;
  std::unique_ptr<devstack::relay::QUICEndpoint> quic;
  std::unique_ptr<devstack::relay::WSSEndpoint> wss;
};

TEST(Probe, AgentTakesQUICWhenItAnswers) {
  Relay relay;
  vonra::testing::LogCapture log;
  auto conn = probeAndConnect(relay.quic->Address(), relay.pki.Client(), relay.WSSClient());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(status::Get().Transport, "quic");
  EXPECT_NE(log.Text().find(" [transport] QUIC connected\n"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("WSS"), std::string::npos) << log.Text();
  (void)(*conn)->Close();
}

TEST(Probe, AgentFallsBackToWSSWhenUDPIsDropped) {
  Relay relay;
  relay.quic->SetSilent(true);
  vonra::testing::LogCapture log;
  auto conn = probeAndConnect(relay.quic->Address(), relay.pki.Client(), relay.WSSClient());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(status::Get().Transport, "wss");
  const std::string text = log.Text();
  EXPECT_NE(text.find(" [transport] QUIC unavailable ("), std::string::npos) << text;
  EXPECT_NE(text.find(") \u2014 falling back to WSS\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [transport] WSS connected to " + relay.wss->AgentURL() + "\n"),
            std::string::npos)
      << text;
  // The connection works: a stream to the relay and back.
  auto stream = (*conn)->OpenStreamSync(Context::Background());
  ASSERT_TRUE(stream) << stream.error().Message();
  (void)(*conn)->Close();
}

TEST(Probe, NamesBothCausesWhenNeitherTransportWorks) {
  Relay relay;
  relay.quic->SetSilent(true);
  relay.wss->Stop();
  status::SetTransport("before");
  auto conn = probeAndConnect(relay.quic->Address(), relay.pki.Client(), relay.WSSClient());
  ASSERT_FALSE(conn);
  const std::string& msg = conn.error().Message();
  EXPECT_EQ(msg.rfind("QUIC: quic dial " + relay.quic->Address() + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("; WSS: wss dial " + relay.wss->AgentURL() + ": "), std::string::npos) << msg;
  EXPECT_EQ(status::Get().Transport, "before");  // untouched
}

TEST(Probe, SSHCommandLearnsTheTransportWord) {
  Relay relay;
  auto quic =
      probeSSHConnect(relay.quic->Address(), relay.pki.Client({"vonra/ssh"}), relay.WSSClient());
  ASSERT_TRUE(quic) << quic.error().Message();
  EXPECT_EQ(quic->transport, "quic");
  (void)quic->conn->Close();

  relay.quic->SetSilent(true);
  auto wss =
      probeSSHConnect(relay.quic->Address(), relay.pki.Client({"vonra/ssh"}), relay.WSSClient());
  ASSERT_TRUE(wss) << wss.error().Message();
  EXPECT_EQ(wss->transport, "wss");
  (void)wss->conn->Close();
}

}  // namespace
}  // namespace vonra::transport::testing
