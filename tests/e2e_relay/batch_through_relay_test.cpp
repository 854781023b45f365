// Batch commands from the control side, end to end: the relay's batch control
// opens a "batch_command" stream to the built `vonra up`, and the agent's one
// reply frame comes back as it was written.
#include <gmock/gmock.h>

#include <chrono>
#include <ctime>

#include "e2e_relay/relay_fixture.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The current time in the relay's registeredAt form (whole seconds, UTC).
std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

class BatchCommands : public RelayE2E {};
class BatchThroughRelay : public RelayE2E, public ::testing::WithParamInterface<Via> {};

TEST_F(BatchCommands, AreAnsweredExactlyThroughTheRelay) {
  GoOnline();
  struct Case {
    std::string payload;
    std::string reply;
    std::string logged;
  };
  const Case cases[] = {
      {R"({"operation":"heartbeat-check"})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success\n"},
      {R"({"operation":"heartbeat-check","timeoutS":0})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success\n"},
      {R"({"operation":"Heartbeat-Check"})",
       R"({"operation":"Heartbeat-Check","status":"error","message":"unknown operation: Heartbeat-Check"})",
       "[batch] \"Heartbeat-Check\": error\n"},
      {R"({"operation":"heartbeat-check","timeoutS":"5"})",
       R"({"operation":"heartbeat-check","status":"error","message":"invalid payload"})",
       "[batch] unmarshal request: json: cannot unmarshal string into Go struct field "
       "BatchCommandRequest.timeoutS of type int64\n"},
      {"null", R"({"operation":"","status":"error","message":"unknown operation: "})",
       "[batch] \"\": error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto [status, reply] = Batch(c.payload);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(agent_->WaitForErrors(c.logged)) << agent_->Errors();
  }

  // The same from the shell, as a person would send it.
  auto ctl = Ctl({"batch", device_id_, "heartbeat-check"});
  EXPECT_EQ(ctl.exit_code, 0) << ctl.err;
  EXPECT_EQ(ctl.out,
            R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})"
            "\n");
}

TEST_P(BatchThroughRelay, AgentRestartReconnectsAtOnceWithAFreshRegistration) {
  GoOnline(GetParam());
  ASSERT_TRUE(agent_->WaitForErrors("[scanner] reported ")) << agent_->Errors();
  const std::string registered = Field(RelaySession(), {"registeredAt"});
  ASSERT_FALSE(registered.empty());
  // The relay stamps registrations to the second: let the next one fall in
  // a later second, so that it shows.
  ASSERT_TRUE(
      support::Eventually([&] { return nowRFC3339() != registered; }, std::chrono::seconds(3)));

  auto [status, reply] = Batch(R"({"operation":"agent-restart"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply,
            R"({"operation":"agent-restart","status":"success","message":"restart initiated"})");

  // A new registration, with its own service scan and report; no failure
  // was logged, so the run loop did not pause.
  ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), 2)) << agent_->Output() << agent_->Errors();
  EXPECT_TRUE(support::Eventually([&] {
    std::string now = Field(RelaySession(), {"registeredAt"});
    return !now.empty() && now != registered;
  })) << RelaySession();
  EXPECT_TRUE(agent_->WaitForErrors("[scanner] detected: ", 2)) << agent_->Errors();
  EXPECT_TRUE(agent_->WaitForErrors("[scanner] reported ", 2)) << agent_->Errors();
  EXPECT_THAT(agent_->Errors(), HasSubstr("[batch] agent-restart: success\n"));
  EXPECT_THAT(agent_->Errors(), Not(HasSubstr("connection lost")));
  EXPECT_THAT(agent_->Errors(), Not(HasSubstr("reconnecting in")));

  // The agent serves on its new connection.
  auto [again, check] = Batch(R"({"operation":"heartbeat-check"})");
  EXPECT_EQ(again, 200);
  EXPECT_THAT(check, HasSubstr(R"("status":"success")"));
}

INSTANTIATE_TEST_SUITE_P(Transports, BatchThroughRelay, ::testing::Values(Via::kQUIC, Via::kWSS),
                         ViaName);

}  // namespace
}  // namespace vonra::e2e
