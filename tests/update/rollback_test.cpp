// Going back after an update: the programs kept beside the installed ones,
// the verdict on the new agent's status, and the update that puts the kept
// programs back when its new agent does not come online — with stand-in
// programs for the installed and the new build that answer `version`,
// `install` and `status --json` as the real ones do.
#include <gmock/gmock.h>

#include "fixture.h"

namespace vonra::update {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A build of `version` as a shell program: `version` prints it, `install`
// copies the program into $VONRA_TEST_INSTALL_DIR (as the installer does)
// and records it, `status --json` prints $VONRA_TEST_STATUS_<tag> with exit
// status 0 ("connected" when unset).
std::string Build(const std::string& version, const std::string& tag) {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "version) echo \"vonra agent " +
         version +
         "\" ;;\n"
         "install) cp \"$0\" \"$VONRA_TEST_INSTALL_DIR/vonra\" && echo \"installer: $*\" &&"
         " echo \"$*\" > \"$VONRA_TEST_INSTALLER_RECORD\" ;;\n"
         "status) s=\"$VONRA_TEST_STATUS_" +
         tag +
         "\"; [ -n \"$s\" ] || s='{\"state\":\"connected\"}'; echo \"$s\" ;;\n"
         "*) exit 2 ;;\n"
         "esac\n";
}

class RollbackTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    fs::create_directories(install_dir_);
    env_.Set("VONRA_TEST_INSTALL_DIR", install_dir_.string());
  }

  void Install(const std::string& program, const std::optional<std::string>& daemon) {
    WriteProgram(install_dir_ / platform::kProgramFile, program);
    if (daemon) WriteProgram(install_dir_ / platform::kDaemonFile, *daemon);
  }
  static void WriteProgram(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, static_cast<fs::perms>(0755));
  }

  // The update as the command runs it for an installed build, with a short
  // wait for the new agent and a restart that is counted.
  Options Installed() {
    Options options = Settings();
    options.install_dir = install_dir_;
    options.online_limit = std::chrono::milliseconds(300);
    options.online_poll = std::chrono::milliseconds(50);
    options.online = AgentOnline;
    options.restart = [this]() -> Result<void> {
      ++restarts_;
      return Ok();
    };
    return options;
  }

  fs::path install_dir_ = env_.Root() / "installed";
  int restarts_ = 0;
};

TEST(AgentStatus, OnlineOnlyWhenTheStatusSaysConnected) {
  struct Case {
    std::string label;
    int exit_code;
    std::string output;
    bool online;
  };
  const Case cases[] = {
      {"connected", 0,
       R"({"state":"connected","device":"d1"})"
       "\n",
       true},
      {"connecting", 0, R"({"state":"connecting"})", false},
      {"offline", 0, R"({"state":"offline","lastError":"x"})", false},
      {"no agent answers", 1, "Error: no agent is running\n", false},
      {"not JSON", 0, "connected\n", false},
      {"state not a string", 0, R"({"state":true})", false},
      {"state nested", 0, R"({"agent":{"state":"connected"}})", false},
      {"an array", 0, R"([{"state":"connected"}])", false},
      {"connected but failing", 3, R"({"state":"connected"})", false},
      // A release from before the status command cannot tell.
      {"no status command", 1,
       "Error: unknown command \"status\" for \"vonra\"\nRun 'vonra --help' for usage.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    process::RunResult ran{.output = c.output, .exit_code = c.exit_code, .error = std::nullopt};
    if (c.exit_code != 0) ran.error = Error("exit status " + std::to_string(c.exit_code));
    EXPECT_EQ(statusSaysOnline(ran), c.online);
  }
}

TEST_F(RollbackTest, KeepsAndRestoresTheInstalledPrograms) {
  // Nothing installed: nothing kept, nothing to go back to.
  auto nothing = keepPrograms(install_dir_);
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_FALSE(*nothing);
  auto none = restorePrograms(install_dir_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no earlier version is kept in " + install_dir_.string());

  Install("old vonra", "old vonrad");
  auto kept = keepPrograms(install_dir_);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(ReadText(keptProgram(install_dir_, platform::kProgramFile)), "old vonra");
  EXPECT_EQ(ReadText(keptProgram(install_dir_, platform::kDaemonFile)), "old vonrad");

  // A new version without the background program, then back.
  Install("new vonra", std::nullopt);
  fs::remove(install_dir_ / platform::kDaemonFile);
  ASSERT_TRUE(restorePrograms(install_dir_));
  EXPECT_EQ(ReadText(install_dir_ / platform::kProgramFile), "old vonra");
  EXPECT_EQ(ReadText(install_dir_ / platform::kDaemonFile), "old vonrad");
  EXPECT_FALSE(fs::exists(keptProgram(install_dir_, platform::kProgramFile)));

  // A version without vonrad kept: a vonrad installed since goes with it,
  // and a stale kept vonrad of an older time is not kept again.
  WriteProgram(keptProgram(install_dir_, platform::kDaemonFile), "stale");
  fs::remove(install_dir_ / platform::kDaemonFile);
  ASSERT_TRUE(keepPrograms(install_dir_));
  EXPECT_FALSE(fs::exists(keptProgram(install_dir_, platform::kDaemonFile)));
  Install("new vonra", "new vonrad");
  ASSERT_TRUE(restorePrograms(install_dir_));
  EXPECT_EQ(ReadText(install_dir_ / platform::kProgramFile), "old vonra");
  EXPECT_FALSE(fs::exists(install_dir_ / platform::kDaemonFile));
}

TEST_F(RollbackTest, AnUpdateWhoseAgentComesOnlineStands) {
  Install(Build("0.3.3", "OLD"), std::nullopt);
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Build("0.4.0", "NEW")}});
  Publish("0.4.0", archive, GoodList(archive));
  auto ran = RunCaptured(Installed());
  ASSERT_TRUE(ran.result) << ran.result.error().Message();
  EXPECT_THAT(ran.out, EndsWith("Installing\u2026\ninstaller: install\n"
                                "\u2713  The new agent is online.\n"));
  EXPECT_THAT(ReadText(install_dir_ / platform::kProgramFile), HasSubstr("vonra agent 0.4.0"));
  // Kept for `vonra update --rollback`.
  EXPECT_THAT(ReadText(keptProgram(install_dir_, platform::kProgramFile)),
              HasSubstr("vonra agent 0.3.3"));
  EXPECT_EQ(restarts_, 0);
}

TEST_F(RollbackTest, AnUpdateWhoseAgentNeverComesOnlineIsRolledBack) {
  Install(Build("0.3.3", "OLD"), "old vonrad");
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Build("0.4.0", "NEW")}});
  Publish("0.4.0", archive, GoodList(archive));
  env_.Set("VONRA_TEST_STATUS_NEW", R"({"state":"connecting"})");
  Options options = Installed();
  options.transfer.progress = true;
  auto ran = RunCaptured(options);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Message(), "the update to 0.4.0 was rolled back");
  EXPECT_THAT(ran.out, EndsWith("installer: install\n"
                                "The new agent did not come online within 300ms: went back to "
                                "0.3.3.\n"));
  EXPECT_THAT(ran.err, HasSubstr("waiting for the agent to come online\u2026"));
  EXPECT_THAT(ReadText(install_dir_ / platform::kProgramFile), HasSubstr("vonra agent 0.3.3"));
  EXPECT_EQ(ReadText(install_dir_ / platform::kDaemonFile), "old vonrad");
  EXPECT_EQ(restarts_, 1);
  EXPECT_THAT(TempEntries(), IsEmpty());
}

// The installed build is newer than the release (a user ran an older vonra
// from elsewhere): it is left alone. Only --rollback goes back.
TEST_F(RollbackTest, NeverReplacesANewerInstalledVersion) {
  Install(Build("0.5.0", "OLD"), std::nullopt);
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Build("0.4.0", "NEW")}});
  Publish("0.4.0", archive, GoodList(archive));
  auto ran = RunCaptured(Installed());
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Message(),
            "the installed vonra is newer (0.5.0) than 0.4.0 \u2014 not replacing it");
  EXPECT_FALSE(InstallerRan());
  EXPECT_THAT(ReadText(install_dir_ / platform::kProgramFile), HasSubstr("vonra agent 0.5.0"));
}

TEST_F(RollbackTest, RollbackByHandPutsTheKeptVersionBack) {
  Options options = Installed();
  auto none = RunRollback(options);
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error().Message(),
            "no earlier version is kept in " + install_dir_.string());

  Install(Build("0.3.3", "OLD"), std::nullopt);
  ASSERT_TRUE(keepPrograms(install_dir_));
  Install(Build("0.4.0", "NEW"), std::nullopt);
  auto ran = RunRollback(options);
  ASSERT_TRUE(ran.result) << ran.result.error().Message();
  EXPECT_EQ(ran.out, "\u2713  Went back to 0.3.3.\n");
  EXPECT_THAT(ReadText(install_dir_ / platform::kProgramFile), HasSubstr("vonra agent 0.3.3"));
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace vonra::update
