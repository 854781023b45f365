// What the menu starts on Linux: xdg-open for addresses and files, the
// console program's update with its result in the log, and both outside the
// systemd service that runs the agent, so that stopping it leaves them be.
#include "tray/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
  // Fake programs start on their own, so both calls are recorded some time after the return.
  openWithDesktop("https://app.example/dashboard", {});
  openWithDesktop("/home/Ann Lee/.vonra/agent.log", {});
  // The fake records each call's arguments joined with '|', each followed by a '|'.
  ASSERT_TRUE(support::Eventually([&] { return fakes.Calls("xdg-open").size() == 2; }));
  auto calls = fakes.Calls("xdg-open");
  std::sort(calls.begin(), calls.end());  // two programs, started at once
  EXPECT_EQ(calls, (std::vector<std::string>{"/home/Ann Lee/.vonra/agent.log|",
                                             "https://app.example/dashboard|"}));
}

TEST(TrayDesktop, AMissingOpenerIsLoggedAndNothingElse) {
  support::TempHome home;
  // PATH points at a directory with no opener in it, so the lookup fails.
  home.Set("PATH", (home.Root() / "empty").string());
  support::LogCapture log;
  // The call returns normally; the failure shows only as the log line checked below.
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

  // Outside a service the command comes back unchanged.
  process::Command out = outsideService(cmd, {.systemd_service = false});
  EXPECT_EQ(out.name, "/opt/vonra");
  EXPECT_EQ(out.args, std::vector<std::string>{"update"});

  const DesktopOptions service{.systemd_service = true};
  // In a service the command is wrapped in a transient user scope, with "--" before the program so
  // its arguments are not read as systemd-run options.
  out = outsideService(cmd, service);
  EXPECT_EQ(out.name, "systemd-run");
  EXPECT_EQ(out.args, (std::vector<std::string>{"--user", "--scope", "--collect", "--quiet", "--",
                                                "/opt/vonra", "update"}));

  // The opener is wrapped the same way, so xdg-open appears after "--".
  openWithDesktop("https://app.example/dashboard", service);
  ASSERT_TRUE(support::Eventually([&] { return fakes.Calls("systemd-run").size() == 1; }));
  EXPECT_EQ(fakes.Calls("systemd-run")[0],
            "--user|--scope|--collect|--quiet|--|xdg-open|https://app.example/dashboard|");

  // Without systemd-run there is nothing better than starting it directly.
  home.Set("PATH", (home.Root() / "empty").string());
  EXPECT_EQ(outsideService(cmd, service).name, "/opt/vonra");
}

TEST(TrayDesktop, SessionEnvironmentIsTheDesktopsVariablesOfTheManager) {
  // As `systemctl --user show-environment` prints it: values with blanks or
  // special characters in $'…', C escapes and octal bytes inside.
  const std::string manager =
      "HOME=/home/ann\n"
      "PATH=/usr/bin:/bin\n"
      "DISPLAY=:1\n"
      "WAYLAND_DISPLAY=wayland-0\n"
      "XAUTHORITY=$'/run/user/1000/.mutter-Xwaylandauth.ABC 1'\n"
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
      "XDG_CURRENT_DESKTOP=$'KDE\\tPlasma\\'s \\303\\274\\\\x'\n"
      "XDG_SESSION_TYPE=wayland\n"
      "DESKTOP_SESSION=plasma\n"
      "XDG_MENU_PREFIX=$'unterminated\n"
      "XDG_DATA_DIRS=$'no\\000nul'\n"
      "LANG=C.UTF-8";
  EXPECT_EQ(sessionEnvironment(manager),
            (std::vector<std::string>{"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0",
                                      "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.ABC 1",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                      "XDG_CURRENT_DESKTOP=KDE\tPlasma's \xc3\xbc\\x",
                                      "XDG_SESSION_TYPE=wayland", "DESKTOP_SESSION=plasma"}));
  // Empty manager output gives no variables.
  EXPECT_TRUE(sessionEnvironment("").empty());
}

TEST(TrayDesktop, FromASystemdServiceTheOpenerJoinsTheDesktopSessionOfNow) {
  // The service started before the desktop: no display of its own. The
  // manager has the session's variables by the time the menu is used.
  struct Case {
    std::string what;
    bool service;
    std::string display;  // what the opener sees
  };
  for (const Case& c :
       {Case{"from the service", true, ":1"}, Case{"started by hand in a terminal", false, ":7"}}) {
    SCOPED_TRACE(c.what);
    support::TempHome home;
    FakePrograms fakes(home, {"systemctl"});
    // The fake systemctl answers calls with "--user" using the manager's environment.
    fakes.Answer("systemctl", "--user", "DISPLAY=:1\nXDG_SESSION_TYPE=x11\nPATH=/elsewhere\n", 0);
    const fs::path bin = home.Root() / "fakebin";
    const fs::path seen = home.Root() / "seen";
    auto script = [&](const char* name, const std::string& body) {
      std::ofstream(bin / name) << "#!/bin/sh\n" << body;
      ::chmod((bin / name).c_str(), 0755);
    };
    // A scope runs the program in systemd-run's own environment.
    script("systemd-run", "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
    // The environment is written to a temporary file and then renamed, so the test never reads a
    // half-written file.
    script("xdg-open", "env > \"" + seen.string() + ".tmp\"\nmv \"" + seen.string() + ".tmp\" \"" +
                           seen.string() + "\"\n");
    // The test's own DISPLAY is :7 and XDG_SESSION_TYPE is unset, so what the opener sees shows
    // where each value came from.
    home.Set("DISPLAY", ":7");
    home.Unset("XDG_SESSION_TYPE");
    // The test's own PATH, which the opener must keep in both cases.
    const std::string path = std::getenv("PATH");

    // From a service, the opener runs through the fake systemd-run, which drops everything up to
    // "--" and runs the rest.
    openWithDesktop("https://app.example/dashboard", {.systemd_service = c.service});
    ASSERT_TRUE(support::Eventually([&] { return fs::exists(seen); }));
    const std::vector<std::string> env = support::ReadLines(seen);
    auto has = [&](const std::string& entry) {
      return std::find(env.begin(), env.end(), entry) != env.end();
    };
    // From the service, DISPLAY and XDG_SESSION_TYPE come from the manager. Started by hand, the
    // process's own environment is used and systemctl is not called.
    EXPECT_TRUE(has("DISPLAY=" + c.display));
    EXPECT_EQ(has("XDG_SESSION_TYPE=x11"), c.service);
    EXPECT_TRUE(has("PATH=" + path)) << "only the session's variables come from the manager";
    EXPECT_EQ(fakes.Calls("systemctl").size(), c.service ? 1u : 0u);
  }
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
    // The fake program writes its arguments to "$0.args" and exits with the case's status.
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit " << c.status << "\n";
    ::chmod(program.c_str(), 0755);
    support::LogCapture log;
    // The result is logged once the program ends, so the log is polled for it.
    startUpdate(program, {});
    const std::string expected = "[update] " + program.string() + " " + c.line + "\n";
    ASSERT_TRUE(support::Eventually([&] { return log.Text().find(expected) != std::string::npos; }))
        << log.Text();
    // A "running" line with the program and its argument is logged too.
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
