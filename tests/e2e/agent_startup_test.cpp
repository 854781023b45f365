// `vonra up` at start: one agent per session, the log file with its
// rotation, and the version check against the control plane.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kAlreadyRunning =
    "vonra is already running on this machine.\n\nCheck it with:  vonra service status";

// The shell prints a failure twice on standard error, first after "Error: ".
std::string shellFailure(const std::string& message) {
  return "Error: " + message + "\n" + message + "\n";
}

TEST_F(AgentE2E, SecondAgentIsRefusedAtOnceWhileTheFirstStaysOnline) {
  auto first = StartAgent();
  ASSERT_TRUE(first->WaitForOutput(OnlineLine())) << first->Output() << first->Errors();

  auto second = support::RunProgram(kBin / "vonra", {"up"}, Options(10s));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, shellFailure(kAlreadyRunning));
  EXPECT_EQ(second.out, "") << "refused before it says it is connecting";

  // With a log file, the file is opened before the lock is tried: the
  // refusal lands there, not on the console.
  const fs::path log = home_.Root() / "second.log";
  auto logged =
      support::RunProgram(kBin / "vonra", {"up", "--log-file", log.string()}, Options(10s));
  EXPECT_EQ(logged.exit_code, 1);
  EXPECT_EQ(logged.out + logged.err, "");
  EXPECT_EQ(ReadText(log), shellFailure(kAlreadyRunning));

  // The first one carries on with the relay.
  const std::string beat = "heartbeat ok  device=" + device_id_ + "\n";
  const int beats = support::BackgroundProgram::Count(first->Errors(), beat);
  EXPECT_TRUE(first->WaitForErrors(beat, beats + 1)) << first->Errors();
  EXPECT_EQ(support::BackgroundProgram::Count(first->Output(), OnlineLine()), 1);
}

TEST_F(AgentE2E, LogFileTakesAllOutputAndIsRotatedAboveEightMiB) {
  constexpr std::uintmax_t kLimit = 8 * 1024 * 1024;
  const fs::path log = home_.Home() / ".vonra" / "agent.log";
  const fs::path old = log.string() + ".1";
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool rotated;
  };
  // A file at the limit is kept at start, but the first line would pass the
  // limit: the running agent rotates it then, so it ends like one above it.
  for (const Case& c : {Case{"under the limit is kept", kLimit - 65536, false},
                        Case{"exactly the limit is rotated by the first line", kLimit, true},
                        Case{"one byte more is rotated", kLimit + 1, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(old);
    {
      std::ofstream out(log, std::ios::binary | std::ios::trunc);
      out << std::string(c.size, 'x');
    }
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);

    auto agent = StartAgent({"--log-file", log.string()});
    const std::string connecting = "vonra up \u2014 connecting to " + relay_ + "\n";
    ASSERT_TRUE(support::Eventually([&] {
      return ReadText(log).find(OnlineLine()) != std::string::npos;
    })) << ReadText(log).substr(std::min<std::size_t>(c.size, ReadText(log).size()));
    agent->Kill();

    const std::string text = ReadText(log);
    EXPECT_EQ(agent->Output() + agent->Errors(), "") << "the console gets nothing";
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_TRUE(text.starts_with(connecting)) << text.substr(0, 200);
    } else {
      EXPECT_FALSE(fs::exists(old));
      EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_TRUE(text.substr(c.size).starts_with(connecting)) << text.substr(c.size, 200);
    }
    EXPECT_THAT(text, HasSubstr("[transport] QUIC connected\n"));
  }
}

class AgentE2EMinimumVersion : public AgentE2E {
  std::vector<std::string> ServeOptions() const override {
    return {"--min-version", "9.0.0", "--latest-version", "9.1.0"};
  }
};

TEST_F(AgentE2EMinimumVersion, MinimumAboveOursRefusesToStart) {
  auto r = support::RunProgram(kBin / "vonra", {"up"}, Options(15s));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, shellFailure(std::string("agent ") + build::kVersion +
                                " is below the minimum required version 9.0.0 \u2014 reinstall: "
                                "curl " +
                                build::kInstallScriptURL + " | sh"));
  EXPECT_EQ(r.out, "vonra up \u2014 connecting to " + relay_ + "\n");
  EXPECT_EQ(RelaySession(), "") << "the relay was never reached";
}

class AgentE2ENewerVersion : public AgentE2E {
  std::vector<std::string> ServeOptions() const override { return {"--latest-version", "9.1.0"}; }
};

TEST_F(AgentE2ENewerVersion, NewerPublishedVersionIsOnlyLogged) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();
  EXPECT_THAT(
      agent->Errors(),
      HasSubstr(std::string("[upgrade] version 9.1.0 available (running ") + build::kVersion +
                ") \u2014 run: curl " + build::kInstallScriptURL + " | sh\n"));
}

TEST_F(AgentE2E, ControlPlaneThatIsDownDoesNotStopTheAgent) {
  // The configuration names a control plane nobody answers for.
  const fs::path config = home_.Home() / ".vonra" / "config.json";
  std::string text = ReadText(config);
  const auto at = text.find(control_url_);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, control_url_.size(), "https://127.0.0.1:1");
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << text;
  }

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput(OnlineLine())) << agent->Output() << agent->Errors();
  EXPECT_THAT(agent->Errors(), HasSubstr("[upgrade] version check skipped: Get "
                                         "\"https://127.0.0.1:1/v1/agent/version\": "));
}

}  // namespace
}  // namespace vonra::e2e
