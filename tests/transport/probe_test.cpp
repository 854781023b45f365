// Choosing the transport against the devstack relay's two endpoints: QUIC
// when it answers, the WebSocket when UDP is dropped, both causes when
// neither works.
#include "transport/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "relay/quic_endpoint.h"
#include "relay/wss_endpoint.h"
#include "support/net_lab.h"
#include "support/output_capture.h"
#include "support/poll.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

// The relay's two endpoints on free loopback ports; the WebSocket one is not
// on port 7444 of the relay's host, so the probe is told its URL.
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
  }
  wss::TLSClientConfig WSSClient() const {
    return {pki.device.PEM(), pki.device.key.PEM(), pki.ca.PEM()};
  }
  // How the agent (or, with `ssh`, the ssh command) would dial this relay;
  // a silent QUIC endpoint costs a short wait here, not the product's 3 s.
  ProbeOptions Options(bool ssh = false) const {
    return {.relay_address = quic->Address(),
            .wss_url = ssh ? wss->SSHURL() : wss->AgentURL(),
            .protocol = ssh ? "vonra/ssh" : "vonra/1",
            .quic_tls = pki.Client(),
            .wss_tls = WSSClient(),
            .quic_settings = AgentSettings(),
            .quic_dial_limit = std::chrono::milliseconds(500),
            .quic_grace = std::chrono::milliseconds(100),
            .memory = {},
            .ctx = Context::Background()};
  }

  QUICPki pki;
  std::unique_ptr<devstack::relay::QUICEndpoint> quic;
  std::unique_ptr<devstack::relay::WSSEndpoint> wss;
};

TEST(Probe, AgentTakesQUICWhenItAnswers) {
  Relay relay;
  support::LogCapture log;
  std::string told;
  auto conn = probeAndConnect(relay.Options(), [&](std::string_view t) { told = t; });
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(told, "quic");
  EXPECT_EQ(conn->transport, "quic");
  EXPECT_NE(log.Text().find(" [transport] QUIC connected\n"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("WSS"), std::string::npos) << log.Text();
  (void)conn->conn->Close();
}

TEST(Probe, AgentFallsBackToWSSWhenUDPIsDropped) {
  Relay relay;
  relay.quic->SetSilent(true);
  support::LogCapture log;
  std::string told;
  auto conn = probeAndConnect(relay.Options(), [&](std::string_view t) { told = t; });
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(told, "wss");
  const std::string text = log.Text();
  EXPECT_NE(text.find(" [transport] QUIC unavailable ("), std::string::npos) << text;
  EXPECT_NE(text.find(") \u2014 falling back to WSS\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [transport] WSS connected to " + relay.wss->AgentURL() + "\n"),
            std::string::npos)
      << text;
  // The connection works: a stream to the relay and back.
  auto stream = conn->conn->OpenStreamSync(Context::Background());
  ASSERT_TRUE(stream) << stream.error().Message();
  (void)conn->conn->Close();
}

TEST(Probe, NamesBothCausesWhenNeitherTransportWorks) {
  Relay relay;
  relay.quic->SetSilent(true);
  relay.wss->Stop();
  std::string told = "before";
  auto conn = probeAndConnect(relay.Options(), [&](std::string_view t) { told = t; });
  ASSERT_FALSE(conn);
  const std::string& msg = conn.error().Message();
  EXPECT_EQ(msg.rfind("QUIC: quic dial " + relay.quic->Address() + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("; WSS: wss dial " + relay.wss->AgentURL() + ": "), std::string::npos) << msg;
  EXPECT_EQ(told, "before");  // untouched
}

TEST(Probe, SSHCommandLearnsTheTransportWord) {
  Relay relay;
  auto quic = probeSSHConnect(relay.Options(/*ssh=*/true));
  ASSERT_TRUE(quic) << quic.error().Message();
  EXPECT_EQ(quic->transport, "quic");
  (void)quic->conn->Close();

  relay.quic->SetSilent(true);
  auto wss = probeSSHConnect(relay.Options(/*ssh=*/true));
  ASSERT_TRUE(wss) << wss.error().Message();
  EXPECT_EQ(wss->transport, "wss");
  (void)wss->conn->Close();
}

// With a memory of what connected last time: after the WebSocket, both dials
// start at once, so a network that still drops UDP costs no QUIC wait and
// one that lets it through again gets QUIC back; the log reads as before.
TEST(Probe, StartsFromTheTransportThatConnectedLastTime) {
  using std::chrono::milliseconds;
  // Why QUIC was given up: its limit waited out, or cut short once the
  // WebSocket was up (a probe that waited would see QUIC's own handshake
  // time-out first).
  const std::string waited = "context deadline exceeded";
  const std::string cut = "context canceled";
  struct Case {
    const char* name;
    std::string last;
    bool quic_silent;
    milliseconds dial_limit;
    std::string want;
    std::vector<std::string> remembered;
    std::string quic_end;  // with want "wss"
  };
  const Case cases[] = {
      {"nothing known, QUIC answers", "", false, milliseconds(500), "quic", {"quic"}, ""},
      {"nothing known, UDP dropped", "", true, milliseconds(500), "wss", {"wss"}, waited},
      {"QUIC last time, UDP dropped now", "quic", true, milliseconds(500), "wss", {"wss"}, waited},
      // A limit the probe must not wait out: the WebSocket starts at once.
      {"WebSocket last time, UDP still dropped", "wss", true, milliseconds(60'000), "wss", {}, cut},
      {"WebSocket last time, QUIC answers again",
       "wss",
       false,
       milliseconds(60'000),
       "quic",
       {"quic"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    relay.quic->SetSilent(c.quic_silent);
    ProbeOptions options = relay.Options();
    options.quic_dial_limit = c.dial_limit;
    // Generous where QUIC answers: on a busy machine a live QUIC handshake
    // must still win. Where it never answers, the product's own grace, so
    // that a WebSocket started at once cuts QUIC short long before QUIC's
    // own handshake time-out would end it.
    options.quic_grace = c.quic_silent ? kQUICGrace : milliseconds(10'000);
    std::vector<std::string> remembered;
    options.memory = {.recall = [&] { return c.last; },
                      .remember = [&](std::string_view t) { remembered.emplace_back(t); }};
    support::LogCapture log;
    auto conn = probeAndConnect(options);
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(conn->transport, c.want);
    EXPECT_EQ(remembered, c.remembered);
    const std::string text = log.Text();
    if (c.want == "quic") {
      EXPECT_NE(text.find(" [transport] QUIC connected\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("WSS"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(" [transport] QUIC unavailable (quic dial " + relay.quic->Address() +
                          ": " + c.quic_end + ") \u2014 falling back to WSS\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(" [transport] WSS connected to " + relay.wss->AgentURL() + "\n"),
                std::string::npos)
          << text;
    }
    auto stream = conn->conn->OpenStreamSync(Context::Background());
    EXPECT_TRUE(stream) << stream.error().Message();
    (void)conn->conn->Close();
  }
}

// Whether the probed connection carries a stream the relay opens: what a
// connection closed aside by the probe would no longer do.
void ExpectRelayReaches(Relay& relay, DeviceConn& conn) {
  std::shared_ptr<devstack::relay::DeviceSession> session;
  ASSERT_TRUE(support::Eventually(
      [&] { return (session = relay.wss->AgentSession("device-1")) != nullptr; }));
  auto ctx = Context::Background().WithTimeout(20s);
  auto pushed = session->conn->OpenStreamSync(ctx);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  ASSERT_TRUE((*pushed)->Write("from the relay"));
  ASSERT_TRUE((*pushed)->Close());
  auto got = conn.AcceptStream(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ReadAll(**got).value_or("<error>"), "from the relay");
}

// QUIC refused at once (port unreachable, no common application
// protocol) or silent until its limit, and the WebSocket dial held in a
// lab until the log says QUIC was given up, so that the WebSocket always
// connects after QUIC has failed: that WebSocket is the connection, with
// or without a memory of the last transport. A refusal ends the QUIC dial
// at once: its limit here is one the test would not survive waiting out.
TEST(Probe, TakesTheWebSocketThatConnectsAfterQUICFailed) {
  enum class QUICEnd { kRejected, kNoCommonProtocol, kSilent };
  struct Case {
    const char* name;
    std::string last;
    QUICEnd end;
    std::string why;  // in the log's reason
  };
  const Case cases[] = {
      {"UDP rejected, nothing remembered", "", QUICEnd::kRejected, "Connection refused"},
      {"UDP rejected, WebSocket remembered", "wss", QUICEnd::kRejected, "Connection refused"},
      {"no common protocol, WebSocket remembered", "wss", QUICEnd::kNoCommonProtocol,
       "no application protocol"},
      {"UDP silent, WebSocket remembered", "wss", QUICEnd::kSilent, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    auto wss_lab = support::TCPLab::Start("127.0.0.1:" + std::to_string(relay.wss->Port()));
    ASSERT_TRUE(wss_lab) << wss_lab.error().Message();
    (*wss_lab)->SetBlackHole(true);
    ProbeOptions options = relay.Options();
    options.wss_url = "wss://" + (*wss_lab)->Address() + "/ws/agent";
    options.quic_dial_limit = 120s;
    std::unique_ptr<support::UDPLab> udp_lab;
    std::unique_ptr<QUICListener> other_protocol;
    switch (c.end) {
      case QUICEnd::kRejected: {
        auto lab = support::UDPLab::Start(relay.quic->Address());
        ASSERT_TRUE(lab) << lab.error().Message();
        udp_lab = std::move(*lab);
        ASSERT_TRUE(udp_lab->SetReject(true));
        options.relay_address = udp_lab->Address();
        break;
      }
      case QUICEnd::kNoCommonProtocol:
        other_protocol = MustListen(relay.pki.Server({"h3"}));
        ASSERT_TRUE(other_protocol);
        options.relay_address = other_protocol->Address();
        break;
      case QUICEnd::kSilent:
        relay.quic->SetSilent(true);
        options.quic_dial_limit = 300ms;
        break;
    }
    std::vector<std::string> remembered;
    options.memory = {.recall = [&] { return c.last; },
                      .remember = [&](std::string_view t) { remembered.emplace_back(t); }};

    support::LogCapture log;
    auto probe = std::async(std::launch::async, [&] { return probeAndConnect(options); });
    ASSERT_TRUE(support::Eventually([&] {
      return log.Text().find("[transport] QUIC unavailable (") != std::string::npos;
    })) << log.Text();
    (*wss_lab)->SetBlackHole(false);
    auto conn = probe.get();
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(conn->transport, "wss");
    EXPECT_EQ(remembered,
              c.last == "wss" ? std::vector<std::string>{} : std::vector<std::string>{"wss"});
    const std::string text = log.Text();
    EXPECT_THAT(text,
                ::testing::ContainsRegex("QUIC unavailable \\(quic dial " + options.relay_address +
                                         ": [^\n]*" + c.why + "[^\n]*\\) — falling back to WSS\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("[transport] WSS connected to " + options.wss_url));
    ExpectRelayReaches(relay, *conn->conn);
    (void)conn->conn->Close();
  }
}

TEST(Probe, SideBySideNamesBothCausesWhenNeitherWorks) {
  Relay relay;
  relay.quic->SetSilent(true);
  relay.wss->Stop();
  ProbeOptions options = relay.Options(/*ssh=*/true);
  options.memory = {.recall = [] { return std::string("wss"); }, .remember = {}};
  auto conn = probeSSHConnect(options);
  ASSERT_FALSE(conn);
  const std::string& msg = conn.error().Message();
  EXPECT_EQ(msg.rfind("QUIC: quic dial " + relay.quic->Address() + ": ", 0), 0u) << msg;
  EXPECT_NE(msg.find("; WSS: wss dial " + relay.wss->SSHURL() + ": "), std::string::npos) << msg;
}

}  // namespace
}  // namespace vonra::transport::testing
