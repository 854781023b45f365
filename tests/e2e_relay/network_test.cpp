// The agent on networks that are not loopback's: the built `vonra up`
// reaches the devstack relay through labs of the test's own (a UDP one in
// front of the QUIC endpoint, a TCP one in front of the WebSocket) that
// reject, black-hole and rebind, and the relay itself restarts or stops
// answering. What must hold each time: the agent comes back online by
// itself and serves the next request.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "e2e_relay/local_services.h"
#include "e2e_relay/relay_fixture.h"
#include "support/net_lab.h"
#include "wire/protocol.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NetworkE2E : public RelayE2E {
 protected:
  // A QUIC connection that hears nothing for 2 s is given up (the agent's
  // own 15 s is the relay's to shorten), so that a dead path shows in
  // seconds; heartbeats every second keep a live one busy.
  std::vector<std::string> ServeOptions() const override {
    return {"--quic-idle-timeout-ms", "2000"};
  }

  // The agent is enrolled with the UDP lab as its relay address and told
  // the TCP lab's WebSocket URL; after a restart of the devstack, on new
  // ports, the labs follow it.
  void DevstackStarted() override {
    const std::string wss_address = Field(ReadText(state() / "ports.json"), {"wss", "address"});
    ASSERT_FALSE(wss_address.empty());
    if (!udp_) {
      auto udp = support::UDPLab::Start(relay_);
      ASSERT_TRUE(udp) << udp.error().Message();
      udp_ = std::move(*udp);
      auto tcp = support::TCPLab::Start(wss_address);
      ASSERT_TRUE(tcp) << tcp.error().Message();
      tcp_ = std::move(*tcp);
    } else {
      ASSERT_TRUE(udp_->SetUpstream(relay_));
      ASSERT_TRUE(tcp_->SetUpstream(wss_address));
    }
    relay_ = udp_->Address();
    wss_url_ = "wss://" + tcp_->Address() + std::string(wire::kAgentWSSPath);
  }

  void SetUp() override {
    RelayE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ollama_ = std::make_unique<LocalOllama>();
    if (!ollama_->Ok()) GTEST_SKIP() << "Ollama's port is taken: " << ollama_->Error();
  }

  // `vonra up` online through the labs: over QUIC, or over the WebSocket
  // with UDP rejected.
  void GoOnlineThroughLabs(Via via) {
    if (via == Via::kWSS) {
      ASSERT_TRUE(udp_->SetReject(true));
    }
    agent_ = StartAgent();
    ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), 1, 30s))
        << agent_->Output() << agent_->Errors();
    ASSERT_TRUE(support::Eventually([&] {
      return Field(RelaySession(), {"transport"}) == (via == Via::kQUIC ? "quic" : "wss");
    })) << RelaySession();
  }

  // The devstack ends as in a crash and starts again on the same state
  // folder, on new ports.
  void RestartDevstack() {
    devstack_->Kill();
    fs::remove(state() / "ports.json");  // left behind by the crash
    StartDevstack();
    if (HasFatalFailure()) return;
    DevstackStarted();
  }

  bool ServesTags() {
    auto tags = Front("GET", FrontURL("ollama", "/api/tags"));
    return tags.status == 200 && tags.body.find("llama3:8b") != std::string::npos;
  }

  std::unique_ptr<support::UDPLab> udp_;
  std::unique_ptr<support::TCPLab> tcp_;
  std::unique_ptr<LocalOllama> ollama_;
};

// A network whose firewall answers UDP with "port unreachable": the QUIC
// attempt ends at that answer, not at its 3 s limit, and the agent comes
// online over the WebSocket at the first start and at the next, when it
// remembers the WebSocket and dials both at once. The WebSocket is held in
// the lab until the log says QUIC was given up, so it connects after QUIC
// failed every time.
TEST_F(NetworkE2E, UDPRejectedOnlineOverTheWebSocketAtEveryStart) {
  agent_env_["VONRA_QUIC_DIAL_LIMIT_MS"] = std::nullopt;  // the product's own 3 s
  ASSERT_TRUE(udp_->SetReject(true));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start == 1 ? "first start" : "second start, the WebSocket remembered");
    tcp_->SetBlackHole(true);
    agent_ = StartAgent({}, "agent" + std::to_string(start));
    ASSERT_TRUE(
        agent_->WaitForErrors("[transport] QUIC unavailable (quic dial " + relay_ +
                              ": read udp: Connection refused) \u2014 falling back to WSS\n"))
        << agent_->Errors();
    tcp_->SetBlackHole(false);
    ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), 1, 30s))
        << agent_->Output() << agent_->Errors();
    EXPECT_THAT(agent_->Errors(), HasSubstr("[transport] WSS connected to " + wss_url_ + "\n"));
    EXPECT_THAT(agent_->Errors(), Not(HasSubstr("connection lost")));
    EXPECT_TRUE(ServesTags());
    agent_->Kill();
  }
  EXPECT_THAT(ReadText(ProgramHome() / ".vonra" / "transports.json"),
              HasSubstr("\"transport\": \"wss\""));
}

// With the relay's own idle time-out. A rebinding that finds the agent with
// nothing in flight (waiting for flow-control credit that the relay sent to
// the old port) lasts until the agent's keep-alive, after 5 s of silence,
// shows the relay the new port: the test's short time-out would end the
// connection first.
class NetworkE2EOwnIdleTimeOut : public NetworkE2E {
 protected:
  std::vector<std::string> ServeOptions() const override { return {}; }
};

// The agent's NAT gives its packets a new source port while it sends an
// answer: the relay follows it to the new port, the download arrives whole
// on the same connection, and the agent serves the next request at once.
TEST_F(NetworkE2EOwnIdleTimeOut, DownloadGoesOnAcrossANATRebinding) {
  GoOnlineThroughLabs(Via::kQUIC);
  if (HasFatalFailure()) return;
  const std::string registered = Field(RelaySession(), {"registeredAt"});
  ASSERT_FALSE(registered.empty());

  constexpr std::uint64_t kSize = 64ull << 20;
  auto req = http::NewRequest("GET", FrontURL("ollama", "/big?" + std::to_string(kSize)));
  ASSERT_TRUE(req);
  Digest received;
  bool rebound = false;
  int status = 0;
  auto done = http::Client({.timeout = 120s})
                  .Stream(
                      *req,
                      [&](const http::ResponseHead& head) -> Result<void> {
                        status = head.status;
                        return Ok();
                      },
                      [&](std::string_view piece) -> Result<void> {
                        received.Add(piece);
                        if (!rebound && received.Size() >= (8u << 20)) {
                          udp_->Rebind();
                          rebound = true;
                        }
                        return Ok();
                      });
  ASSERT_TRUE(done) << done.error().Message() << "\n" << agent_->Errors();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(rebound);
  Digest sent;
  PatternBytes pattern;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = kSize; left > 0; left -= buf.size()) {
    pattern.Fill(buf.data(), buf.size());
    sent.Add(std::string_view(buf.data(), buf.size()));
  }
  EXPECT_EQ(received.Size(), kSize);
  EXPECT_EQ(received.Hex(), sent.Hex());

  EXPECT_TRUE(ServesTags());
  EXPECT_EQ(Field(RelaySession(), {"registeredAt"}), registered) << "the agent reconnected";
  EXPECT_THAT(agent_->Errors(), Not(HasSubstr("connection lost")));
}

// Every packet vanishes, both ways, until the agent has given its QUIC
// connection up: once packets pass again, the agent is back online by
// itself, says so, and serves.
TEST_F(NetworkE2E, BackOnlineAfterABlackHole) {
  GoOnlineThroughLabs(Via::kQUIC);
  if (HasFatalFailure()) return;
  udp_->SetBlackHole(true);
  tcp_->SetBlackHole(true);
  ASSERT_TRUE(agent_->WaitForErrors("connection lost: ")) << agent_->Errors();
  udp_->SetBlackHole(false);
  tcp_->SetBlackHole(false);
  ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), 2, 30s)) << agent_->Output() << agent_->Errors();
  EXPECT_TRUE(ServesTags());
}

class NetworkE2EPerTransport : public NetworkE2E, public ::testing::WithParamInterface<Via> {};

// The relay crashes while an answer streams through it and comes back on
// other ports: the agent finds the old connection dead, connects to the
// new relay and serves the next request.
TEST_P(NetworkE2EPerTransport, RelayRestartedMidAnswer) {
  GoOnlineThroughLabs(GetParam());
  if (HasFatalFailure()) return;
  std::thread far_side([url = FrontURL("ollama", "/api/generate?hold")] {
    auto req = http::NewRequest("POST", url, R"({"prompt":"held until the relay is gone"})");
    if (req) (void)http::Client({.timeout = 60s}).Do(*req);  // fails with the relay
  });
  const bool answering =
      support::Eventually([&] { return !ollama_->RequestsTo("/api/generate").empty(); });
  if (answering) RestartDevstack();
  ollama_->ReleaseHeldAnswer();
  far_side.join();
  ASSERT_TRUE(answering) << agent_->Errors();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(support::Eventually([&] { return !RelaySession().empty(); }, 60s))
      << agent_->Errors();
  EXPECT_TRUE(ServesTags());
  EXPECT_THAT(agent_->Errors(), HasSubstr("connection lost: "));
}

// The relay takes the agent's heartbeat stream and never answers it: the
// connection's other streams go on, requests and batch commands alike.
TEST_P(NetworkE2EPerTransport, AStreamTheRelayNeverAnswersStallsNoOther) {
  GoOnlineThroughLabs(GetParam());
  if (HasFatalFailure()) return;
  Admin("POST", "/admin/heartbeat-mode?mode=silent");
  const int before = std::stoi(Field(RelaySession(), {"heartbeats"}));
  // A heartbeat the relay holds unanswered.
  ASSERT_TRUE(support::Eventually(
      [&] { return std::stoi(Field(RelaySession(), {"heartbeats"})) > before; }));

  EXPECT_TRUE(ServesTags());
  auto [status, reply] = Batch(R"({"operation":"heartbeat-check"})");
  EXPECT_EQ(status, 200) << reply;
  EXPECT_TRUE(ServesTags());
  EXPECT_EQ(support::BackgroundProgram::Count(agent_->Output(), OnlineLine()), 1)
      << agent_->Errors();
}

INSTANTIATE_TEST_SUITE_P(Transports, NetworkE2EPerTransport,
                         ::testing::Values(Via::kQUIC, Via::kWSS), ViaName);

}  // namespace
}  // namespace vonra::e2e
