#include "autostart/systemd_unit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart/fake_programs.h"
#include "support/file_text.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::autostart {
namespace {

TEST(SystemdQuote, KeepsEveryWordWhatItIs) {
  struct Case {
    std::string word;
    std::string want;
  };
  const Case cases[] = {
      {"/home/ann/.local/share/vonraio/vonrad", R"("/home/ann/.local/share/vonraio/vonrad")"},
      {"/home/Ann Lee/.vonra/agent.log", R"("/home/Ann Lee/.vonra/agent.log")"},
      {"/home/100%/x", R"("/home/100%%/x")"},    // not a specifier
      {"/home/$USER/x", R"("/home/$$USER/x")"},  // not a variable
      {R"(/a\b"c)", R"("/a\\b\"c")"},            // backslash and quote escaped
      {"/tab\there", R"("/tab\x09here")"},       // control bytes as \xNN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(systemdQuote(c.word), c.want);
  }
}

TEST(UnitText, RunsTheProgramAtLoginAndAgainAfterAFailure) {
  const std::string text = unitText(Launch{"/home/Ann Lee/.local/share/vonraio/vonrad",
                                           {"--log-file", "/home/Ann Lee/.vonra/agent.log"}});
  EXPECT_NE(text.find("\nExecStart=\"/home/Ann Lee/.local/share/vonraio/vonrad\" \"--log-file\" "
                      "\"/home/Ann Lee/.vonra/agent.log\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("\nRestartSec=10\n"), std::string::npos);
  EXPECT_NE(text.find("\n[Install]\nWantedBy=default.target\n"), std::string::npos);
}

// The fake systemctl of this build first on PATH, with its state in the
// scratch folder.
class SystemdUnitTest : public ::testing::Test {
 protected:
  SystemdUnitTest() {
    std::filesystem::create_directories(state_);
    home_.Set("FAKE_SYSTEMCTL_DIR", state_.string());
    const char* path = std::getenv("PATH");
    home_.Set("PATH", std::string(VONRA_TEST_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  }
  ~SystemdUnitTest() override { unit_.Stop(); }

  std::vector<std::string> calls() const { return support::ReadLines(state_ / "calls"); }

  support::TempHome home_;
  std::filesystem::path state_ = home_.Root() / "systemctl";
  SystemdUnit unit_;
};

TEST_F(SystemdUnitTest, RegistersEnablesStartsAndRemovesTheUnit) {
  // A program that stays up until stopped, standing in for the agent.
  const Launch launch{"/bin/sleep", {"600"}};
  ASSERT_TRUE(unit_.Register(launch));
  const auto path = unitPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home_.ConfigHome() / "systemd" / "user" / "vonraio.service");
  EXPECT_EQ(support::ReadText(*path), unitText(launch));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                               "--user enable vonraio.service"}));

  Status before = unit_.Query();
  EXPECT_TRUE(before.registered);
  EXPECT_FALSE(before.running);
  EXPECT_EQ(before.detail, "systemd user unit \"vonraio.service\", starts at login");
  ASSERT_TRUE(unit_.Start());
  EXPECT_TRUE(unit_.Query().running);
  ASSERT_TRUE(unit_.Start()) << "starting what runs already succeeds";
  unit_.Stop();
  EXPECT_FALSE(unit_.Query().running);

  ASSERT_TRUE(unit_.Unregister());
  EXPECT_FALSE(std::filesystem::exists(*path));
  const Status after = unit_.Query();
  EXPECT_FALSE(after.registered);
  EXPECT_EQ(after.detail, "not registered with systemd");
  EXPECT_TRUE(unit_.Unregister()) << "nothing registered is success";
}

TEST_F(SystemdUnitTest, WithoutAUserServiceManagerItSaysSoAndWritesNothing) {
  std::ofstream(state_ / "unreachable") << "";
  auto r = unit_.Register(Launch{"/bin/sleep", {"600"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoUserSystemd));
  EXPECT_NE(r.error().Message().find("no systemd user session is reachable (Failed to connect to "
                                     "bus: No medium found)"),
            std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("vonra up"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(*unitPath()));

  // Without systemctl at all, the same.
  home_.Set("PATH", "/nonexistent");
  auto missing = unit_.Register(Launch{"/bin/sleep", {"600"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoUserSystemd)) << missing.error().Message();
}

}  // namespace
}  // namespace vonra::autostart
