// `vonra up` against the devstack: online with heartbeats at the period the
// relay hands out, reconnecting after the relay drops it, and falling back
// to the WebSocket when QUIC is blocked.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

TEST_F(AgentE2E, OnlineWithHeartbeatsAtThePeriodTheRelayHandsOut) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();
  EXPECT_TRUE(agent->Output().starts_with("vonra up \u2014 connecting to " + relay_ + "\n"))
      << agent->Output();

  // Without a log file the log goes to standard error.
  const std::string beat = "heartbeat ok  device=" + device_id_ + "\n";
  ASSERT_TRUE(agent->WaitForErrors(beat, 2)) << agent->Errors();
  const std::string log = agent->Errors();
  EXPECT_THAT(log, HasSubstr("[transport] QUIC connected\n"));
  EXPECT_THAT(log, HasSubstr("heartbeat every 1s\n"));

  std::string session = RelaySession();
  EXPECT_EQ(Field(session, {"transport"}), "quic") << session;
  EXPECT_EQ(Field(session, {"agentVersion"}), build::kVersion);
  EXPECT_GE(std::stoi(Field(session, {"heartbeats"})), 2) << session;
  EXPECT_EQ(ControlPlaneStatus(), "online");
}

TEST_F(AgentE2E, ReconnectsFiveSecondsAfterTheRelayDropsTheConnection) {
  agent_env_["VONRA_RECONNECT_PAUSE_MS"] = std::nullopt;  // the product's own pause
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();

  auto status = Ctl({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\"deviceId\": \"" + device_id_ + "\""));

  auto drop = Ctl({"drop", device_id_});
  ASSERT_EQ(drop.exit_code, 0) << drop.err;
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->WaitForErrors(" \u2014 reconnecting in 5s\n")) << agent->Errors();
  EXPECT_THAT(agent->Errors(),
              ::testing::ContainsRegex("connection lost: (connection closed|accept "
                                       "inbound: .*) \u2014 reconnecting in 5s"));
  EXPECT_TRUE(support::Eventually([&] { return ControlPlaneStatus() == "offline"; }));
  auto again = Ctl({"drop", device_id_});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "vonra-devstack: device " + device_id_ + " is not online\n");

  ASSERT_TRUE(agent->WaitForOutput(OnlineLine(), 2, 20s)) << agent->Output() << agent->Errors();
  // The pause is the agent's own, not the time a dial took.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 4500ms);
  EXPECT_TRUE(agent->WaitForErrors("heartbeat ok  device=" + device_id_, 1)) << agent->Errors();
  EXPECT_EQ(ControlPlaneStatus(), "online");
}

TEST_F(AgentE2E, FallsBackToWebSocketWhenQUICIsSilent) {
  agent_env_["VONRA_QUIC_DIAL_LIMIT_MS"] = std::nullopt;  // the product's own 3 s
  Admin("POST", "/admin/quic-silent?on=1");
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();
  // The first attempt waits QUIC's 3 s out.
  const std::string log = agent->Errors();
  const std::string quic_dial = "[transport] QUIC unavailable (quic dial " + relay_ + ": ";
  EXPECT_THAT(log,
              HasSubstr(quic_dial + "context deadline exceeded) \u2014 falling back to WSS\n"));
  EXPECT_THAT(log, HasSubstr("[transport] WSS connected to " + wss_url_ + "\n"));
  EXPECT_EQ(Field(RelaySession(), {"transport"}), "wss");
  EXPECT_TRUE(agent->WaitForErrors("heartbeat ok  device=" + device_id_)) << agent->Errors();

  // The agent remembers that the WebSocket connected: the reconnection
  // starts it at once beside QUIC, and QUIC is given up once the WebSocket
  // is up instead of being waited out again; the log says the same.
  auto drop = Ctl({"drop", device_id_});
  ASSERT_EQ(drop.exit_code, 0) << drop.err;
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine(), 2)) << agent->Output() << agent->Errors();
  EXPECT_TRUE(agent->WaitForErrors(") \u2014 falling back to WSS\n", 2)) << agent->Errors();
  EXPECT_THAT(agent->Errors(),
              HasSubstr(quic_dial + "context canceled) \u2014 falling back to WSS\n"));
  EXPECT_TRUE(agent->WaitForErrors("[transport] WSS connected to " + wss_url_ + "\n", 2))
      << agent->Errors();
  EXPECT_EQ(Field(RelaySession(), {"transport"}), "wss");
}

}  // namespace
}  // namespace vonra::e2e
