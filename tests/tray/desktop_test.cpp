// What the menu starts on Linux: xdg-open for addresses and files, the
// console program's update with its result in the log, and both outside the
// systemd service that runs the agent, so that stopping it leaves them be.
#include "tray/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "autostart/fake_programs.h"
#include "support/output_capture.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::tray {
namespace {

namespace fs = std::filesystem;
using autostart::testing::FakePrograms;

TEST(TrayDesktop, OpensWithXdgOpen) {
  support::TempHome home;
  FakePrograms fakes(home, {"xdg-open"});
  openWithDesktop("https://app.example/dashboard", {});
  openWithDesktop("/home/Ann Lee/.vonra/agent.log", {});
  ASSERT_TRUE(support::Eventually([&] { return fakes.Calls("xdg-open").size() == 2; }));
  auto calls = fakes.Calls("xdg-open");
  std::sort(calls.begin(), calls.end());  // two programs, started at once
  EXPECT_EQ(calls, (std::vector<std::string>{"/home/Ann Lee/.vonra/agent.log|",
                                             "https://app.example/dashboard|"}));
}

TEST(TrayDesktop, AMissingOpenerIsLoggedAndNothingElse) {
  support::TempHome home;
  home.Set("PATH", (home.Root() / "empty").string());
  support::LogCapture log;
  openWithDesktop("https://app.example/dashboard", {});
  EXPECT_NE(log.Text().find("[tray] open \"https://app.example/dashboard\": exec: \"xdg-open\": "
                            "executable file not found in $PATH"),
            std::string::npos)
      << log.Text();
}

TEST(TrayDesktop, FromASystemdServiceProgramsStartInAScopeOfTheirOwn) {
  support::TempHome home;
  FakePrograms fakes(home, {"systemd-run"});
  const process::Command cmd{.name = "/opt/vonra", .args = {"update"}, .env = {}, .dir = {}};

  process::Command out = outsideService(cmd, {.systemd_service = false});
  EXPECT_EQ(out.name, "/opt/vonra");
  EXPECT_EQ(out.args, std::vector<std::string>{"update"});

  const DesktopOptions service{.systemd_service = true};
  out = outsideService(cmd, service);
  EXPECT_EQ(out.name, "systemd-run");
  EXPECT_EQ(out.args, (std::vector<std::string>{"--user", "--scope", "--collect", "--quiet", "--",
                                                "/opt/vonra", "update"}));

  openWithDesktop("https://app.example/dashboard", service);
  ASSERT_TRUE(support::Eventually([&] { return fakes.Calls("systemd-run").size() == 1; }));
  EXPECT_EQ(fakes.Calls("systemd-run")[0],
            "--user|--scope|--collect|--quiet|--|xdg-open|https://app.example/dashboard|");

  // Without systemd-run there is nothing better than starting it directly.
  home.Set("PATH", (home.Root() / "empty").string());
  EXPECT_EQ(outsideService(cmd, service).name, "/opt/vonra");
}

TEST(TrayDesktop, UpdateResultGoesToTheLog) {
  support::TempHome home;
  const fs::path program = home.Root() / "vonra";
  struct Case {
    int status;
    std::string line;
  };
  for (const Case& c : {Case{0, "update finished"}, Case{3, "update failed: exit status 3"}}) {
    SCOPED_TRACE(c.status);
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit " << c.status << "\n";
    ::chmod(program.c_str(), 0755);
    support::LogCapture log;
    startUpdate(program, {});
    const std::string expected = "[update] " + program.string() + " " + c.line + "\n";
    ASSERT_TRUE(support::Eventually([&] { return log.Text().find(expected) != std::string::npos; }))
        << log.Text();
    EXPECT_NE(log.Text().find("[update] running " + program.string() + " update\n"),
              std::string::npos);
    std::ifstream args(program.string() + ".args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "update");
  }
}

}  // namespace
}  // namespace vonra::tray
