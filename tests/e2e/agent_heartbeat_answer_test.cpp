// What `vonra up` does with the relay's heartbeat answers: an available
// update is logged, a rejection ends the connection with the relay's hint, a
// forced upgrade ends the process with status 1.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

TEST_F(AgentE2E, UpdateRejectionAndForcedUpgradeAnswers) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();

  const std::string update =
      std::string("[upgrade] new agent version available \u2014 run: curl ") +
      build::kInstallScriptURL + " | sh\n";
  Admin("POST", "/admin/heartbeat-mode?mode=update-available");
  ASSERT_TRUE(agent->WaitForErrors(update, 2)) << agent->Errors();
  EXPECT_TRUE(agent->WaitExit(0ms) == std::nullopt) << "an update is only announced";

  Admin("POST", "/admin/heartbeat-mode?mode=reject&hint=maintenance%20window");
  ASSERT_TRUE(agent->WaitForErrors(
      "connection lost: heartbeat: relay rejected heartbeat \u2014 reconnect hint: maintenance "
      "window \u2014 reconnecting in 500ms\n"))
      << agent->Errors();

  // The next connection's first heartbeat meets the forced upgrade.
  Admin("POST", "/admin/heartbeat-mode?mode=force-upgrade");
  auto status = agent->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << agent->Errors();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(support::BackgroundProgram::Count(agent->Output(), OnlineLine()), 2);
  EXPECT_THAT(agent->Errors(), HasSubstr(std::string("\nFATAL: agent ") + build::kVersion +
                                         " is below the minimum required version.\nRun: curl " +
                                         build::kInstallScriptURL + " | sh\n\n"))
      << agent->Errors();
}

}  // namespace
}  // namespace vonra::e2e
