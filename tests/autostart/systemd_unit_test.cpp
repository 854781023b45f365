/*
 * Checks the systemd user-unit writer against systemd's own reading rules. It covers the quoting
 * of single words, the ExecStart line for many home folders, the unit's sections and, where
 * systemd-analyze is installed, systemd's own verdict. The fixture puts the fake systemctl first
 * on PATH with its state in a scratch folder. Register, Start, Stop, Unregister, EnablePackaged,
 * Save and Restore are then judged by the files that program leaves: calls, enabled, pid and exec.
 * Each started program is read back from exec, so its argv is compared word for word.
 */
#include "autostart/systemd_unit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart/fake_programs.h"
#include "base/text.h"
#include "process/process.h"
#include "support/file_text.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::autostart {
namespace {

namespace fs = std::filesystem;

// Every word comes back wrapped in double quotes, even one with nothing special in it, as the
// first case shows; only the bytes systemd would otherwise reinterpret are changed inside.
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
      {"/h\xc3\xa9/x", "\"/h\xc3\xa9/x\""},      // UTF-8 as it is
      {"/h\xff/x", R"("/h\xff/x")"},             // a byte that is not UTF-8 escaped
  };
  for (const Case& c : cases) {
    // The trace names the raw word, so a failing case can be told apart among the eight.
    SCOPED_TRACE(c.word);
    EXPECT_EQ(systemdQuote(c.word), c.want);
  }
}

// Homes and what the unit for the agent installed in them starts: the
// ExecStart line, or why no unit can.
struct HomeCase {
  std::string home;
  // In each case exactly one of exec and refusal is non-empty; UnitText branches on refusal, and
  // the systemd-analyze test skips every case whose exec is empty.
  std::string exec;     // the ExecStart line, when one can be written
  std::string refusal;  // the error otherwise
};

// The ";" and "#" home passes because systemd, like the fake's reader, treats them as a comment
// only as the first non-blank of a line, never inside a quoted value.
const HomeCase kHomes[] = {
    {"/home/ann",
     R"(ExecStart="/home/ann/.local/share/vonraio/vonrad" "--log-file" "/home/ann/.vonra/agent.log")",
     ""},
    {"/home/Ann Lee",
     R"(ExecStart="/home/Ann Lee/.local/share/vonraio/vonrad" "--log-file" "/home/Ann Lee/.vonra/agent.log")",
     ""},
    // systemd substitutes no variables in the program it runs, but does in
    // argv[0]: that comes apart, with "$$".
    {"/home/a$b",
     R"(ExecStart="@/home/a$b/.local/share/vonraio/vonrad" "/home/a$$b/.local/share/vonraio/vonrad" "--log-file" "/home/a$$b/.vonra/agent.log")",
     ""},
    {"/home/100%",
     R"(ExecStart="/home/100%%/.local/share/vonraio/vonrad" "--log-file" "/home/100%%/.vonra/agent.log")",
     ""},
    {"/home/Z\xc3\xbc"
     "rich",
     "ExecStart=\"/home/Z\xc3\xbcrich/.local/share/vonraio/vonrad\" \"--log-file\" "
     "\"/home/Z\xc3\xbcrich/.vonra/agent.log\"",
     ""},
    {"/home/l\xe9on",
     R"(ExecStart="/home/l\xe9on/.local/share/vonraio/vonrad" "--log-file" "/home/l\xe9on/.vonra/agent.log")",
     ""},
    {"/home/a;b #c",
     R"(ExecStart="/home/a;b #c/.local/share/vonraio/vonrad" "--log-file" "/home/a;b #c/.vonra/agent.log")",
     ""},
    // What systemd never runs, however it is quoted.
    {"/home/a\"b", "",
     R"(systemd cannot run "/home/a\"b/.local/share/vonraio/vonrad": it allows no double quote in a program's path)"},
    {"/home/o'neil", "",
     R"(systemd cannot run "/home/o'neil/.local/share/vonraio/vonrad": it allows no single quote in a program's path)"},
    {"/home/a\\b", "",
     R"(systemd cannot run "/home/a\\b/.local/share/vonraio/vonrad": it allows no backslash in a program's path)"},
    {"/home/a\nb", "",
     R"(systemd cannot run "/home/a\nb/.local/share/vonraio/vonrad": it allows no control character in a program's path)"},
    {"home", "",
     R"(systemd cannot run "home/.local/share/vonraio/vonrad": it needs an absolute path)"},
};

// The program and log paths are joined onto the home as given, so the relative home "home" yields
// a relative program path, which is what the last refusal case expects.
Launch agentIn(const fs::path& home) {
  return Launch{home / ".local/share/vonraio/vonrad",
                {"--log-file", (home / ".vonra/agent.log").string()}};
}

// An accepted unit must hold the expected ExecStart as a whole line: the search is for it between
// two newlines, so a line with extra or missing words does not match.
TEST(UnitText, StartsTheAgentUnderAnyHomeSystemdCanName) {
  for (const HomeCase& c : kHomes) {
    SCOPED_TRACE(Quote(c.home));
    auto text = unitText(agentIn(c.home));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
}

// StartLimitIntervalSec=0 turns off systemd's limit on repeated starts, so a Restart=on-failure
// every 10 seconds is never cut off; the check also pins it directly after Description, before the
// blank line and [Service].
TEST(UnitText, RunsTheProgramAtLoginAndAgainAfterAFailureForEver) {
  const auto text = unitText(agentIn("/home/ann"));
  ASSERT_TRUE(text);
  // The limit on starts belongs to [Unit]; in [Service] systemd ignores it.
  EXPECT_NE(text->find("[Unit]\nDescription=vonraio agent: keeps this machine reachable through "
                       "vonraio\nStartLimitIntervalSec=0\n\n[Service]\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nRestart=on-failure\nRestartSec=10\n"), std::string::npos);
  EXPECT_NE(text->find("\n[Install]\nWantedBy=default.target\n"), std::string::npos);
}

// systemd's own reading of the unit, where systemd-analyze is installed: each
// home's unit loads without a complaint and names a program that is there.
TEST(UnitText, SystemdLoadsTheUnitForEveryHomeItCanName) {
  auto analyze = process::LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  support::TempHome scratch;
  int n = 0;
  for (const HomeCase& c : kHomes) {
    if (c.exec.empty()) continue;
    SCOPED_TRACE(Quote(c.home));
    // Each accepted home gets its own numbered folder with the home's leading slash dropped; for
    // example "/home/a$b", the third case with an ExecStart, becomes <root>/3/home/a$b, so the
    // absolute paths in the unit name real files.
    const fs::path home = scratch.Root() / std::to_string(++n) / c.home.substr(1);
    const Launch launch = agentIn(home);
    fs::create_directories(launch.program.parent_path());
    // Copying /bin/true puts an executable where the unit points, so verify has a real program to
    // find.
    fs::copy_file("/bin/true", launch.program);
    auto text = unitText(launch);
    ASSERT_TRUE(text) << text.error().Message();
    const fs::path unit = scratch.Root() / std::to_string(n) / "vonraio.service";
    std::ofstream(unit, std::ios::binary) << *text;
    // "--man=no" stops verify from checking man pages; the case passes only with a zero exit and
    // empty output, so even a warning fails it.
    const process::RunResult r =
        process::Run(process::Command{.name = *analyze,
                                      .args = {"verify", "--user", "--man=no", unit.string()},
                                      .env = {},
                                      .dir = {}});
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, "") << *text;
  }
}

// The fake systemctl of this build first on PATH, with its state in the
// scratch folder.
class SystemdUnitTest : public ::testing::Test {
 protected:
  // FAKE_SYSTEMCTL_DIR tells the fake where to keep its files; prepending the fakes folder to PATH
  // makes a lookup of systemctl find the fake before any real one, with the old PATH, or a
  // default, kept after it.
  SystemdUnitTest() {
    std::filesystem::create_directories(state_);
    home_.Set("FAKE_SYSTEMCTL_DIR", state_.string());
    const char* path = std::getenv("PATH");
    home_.Set("PATH", std::string(VONRA_TEST_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // Stop runs even when a test fails midway; the fake stops whatever pid its state folder records
  // and succeeds when none is alive, so no sleep outlives the test.
  ~SystemdUnitTest() override { unit_.Stop(); }

  // The fake appends one line per invocation, its arguments joined by blanks, before any other
  // check, so refused and unreachable calls are logged too.
  std::vector<std::string> calls() const { return support::ReadLines(state_ / "calls"); }

  support::TempHome home_;
  // This initializer reads home_.Root(), which works only because home_ is declared, and so
  // constructed, before state_.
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
  EXPECT_EQ(support::ReadText(*path), *unitText(launch));
  // Registration asks for the environment, reloads, then enables, in that order, and issues no
  // start, which is why the unit is not yet running below.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                               "--user enable vonraio.service"}));

  Status before = unit_.Query();
  EXPECT_TRUE(before.registered);
  EXPECT_FALSE(before.running);
  EXPECT_EQ(before.detail, "systemd user unit \"vonraio.service\", starts at login");
  ASSERT_TRUE(unit_.Start());
  EXPECT_TRUE(unit_.Query().running);
  // The fake's start returns 0 at once when its recorded pid is still alive, so a second Start
  // launches no second process.
  ASSERT_TRUE(unit_.Start()) << "starting what runs already succeeds";
  unit_.Stop();
  EXPECT_FALSE(unit_.Query().running);

  ASSERT_TRUE(unit_.Unregister());
  EXPECT_FALSE(std::filesystem::exists(*path));
  const Status after = unit_.Query();
  EXPECT_FALSE(after.registered);
  EXPECT_EQ(after.detail, "not registered with systemd");
  // With no unit file left, Unregister must still succeed rather than report a missing unit.
  EXPECT_TRUE(unit_.Unregister()) << "nothing registered is success";
}

// What the stand-in started: the program, then its argv.
std::vector<std::string> started(const fs::path& state) {
  // The fake ends every word with a NUL, so the last find lands on the final byte and no empty
  // trailing word appears, while an empty argument still yields an empty word between two NULs;
  // for example "p\0p\0a\0" gives p, p, a.
  std::vector<std::string> words;
  const std::string bytes = support::ReadText(state / "exec");
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\0', at);
    words.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

TEST_F(SystemdUnitTest, TheManagerStartsTheProgramWithExactlyItsArguments) {
  // Read by systemd's rules, every one arrives as it was given: variables,
  // specifiers, quotes, escapes and line breaks included.
  const std::vector<std::string> args = {
      "--log-file", "$HOME",     "${HOME}", "%h",   "100%", "a\"b'c", "back\\slash",
      "two\nlines", "tab\there", "",        "\xff", ";",    "\\;",    "Z\xc3\xbcrich"};
  // Each home registers over the previous unit and is stopped afterwards; /bin/true exits at once,
  // but exec is written before the fork, so it still records what this home's start launched.
  for (const std::string home : {"a$b c", "100%", "plain", "l\xe9on"}) {
    SCOPED_TRACE(Quote(home));
    const fs::path program = home_.Root() / home / "vonrad";
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/true", program);
    ASSERT_TRUE(unit_.Register(Launch{program, args}));
    ASSERT_TRUE(unit_.Start());
    // The program appears twice, as the program and as argv[0]; for the home with "$", the
    // writer's "@" form carries a "$$" argv[0] that the fake's variable pass turns back into the
    // program's own path, so the pair holds for every home.
    std::vector<std::string> want = {program.string(), program.string()};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(started(state_), want);
    unit_.Stop();
  }
}

// Refusal must come before any file or manager call: unitPath still names where the unit would go,
// and no logged call may contain enable.
TEST_F(SystemdUnitTest, RefusesAProgramSystemdCannotNameAndWritesNothing) {
  const fs::path program = home_.Root() / "o'neil" / "vonrad";
  auto r = unit_.Register(Launch{program, {"--log-file", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "systemd cannot run " + Quote(program.string()) +
                                     ": it allows no single quote in a program's path");
  EXPECT_FALSE(fs::exists(*unitPath()));
  for (const std::string& call : calls())
    EXPECT_EQ(call.find("enable"), std::string::npos) << call;
}

TEST_F(SystemdUnitTest, WithoutAUserServiceManagerItSaysSoAndWritesNothing) {
  // An empty file named unreachable makes every later fake call print the bus error and exit 1;
  // Register must classify that as kNoUserSystemd and keep systemctl's text in its message.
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

// The Debian package's unit, in a folder of the test's standing in for
// /usr/lib/systemd/user: a user enables it, nothing is written in the
// user's own folder, and the agent runs from it with the user's log.
TEST_F(SystemdUnitTest, ThePackagesUnitIsEnabledPerUserWithoutAFileOfItsOwn) {
  const fs::path system = home_.Root() / "system-units";
  fs::create_directories(system);
  // With this variable set, the fake falls back to this folder whenever the user's own unit folder
  // has no file of that name.
  home_.Set("FAKE_SYSTEMCTL_SYSTEM_UNITS", system.string());
  const fs::path packaged = system / "vonraio.service";
  auto text = packagedUnitText("/bin/true");
  ASSERT_TRUE(text) << text.error().Message();
  std::ofstream(packaged) << *text;
  SystemdUnit unit(packaged);

  EXPECT_FALSE(unit.Query().registered);
  ASSERT_TRUE(unit.EnablePackaged());
  EXPECT_FALSE(fs::exists(*unitPath())) << "nothing is written in the user's folder";
  const Status enabled = unit.Query();
  EXPECT_TRUE(enabled.registered);
  EXPECT_EQ(enabled.detail,
            "systemd user unit \"vonraio.service\" of the package, starts at login");
  ASSERT_TRUE(unit.Start());
  // The packaged unit's log path uses %h, which the fake expands from HOME, so the log is the one
  // under this test's home.
  EXPECT_EQ(started(state_),
            (std::vector<std::string>{"/bin/true", "/bin/true", "--log-file",
                                      (home_.Home() / ".vonra" / "agent.log").string()}));

  ASSERT_TRUE(unit.Unregister());
  EXPECT_TRUE(fs::exists(packaged)) << "the package's file is the package's";
  EXPECT_FALSE(unit.Query().registered);
  EXPECT_TRUE(unit.Unregister()) << "nothing enabled is success";

  // A unit of the user's own installation would run in its place: refused.
  ASSERT_TRUE(unit.Register(Launch{"/bin/sleep", {"600"}}));
  auto shadowed = unit.EnablePackaged();
  ASSERT_FALSE(shadowed);
  EXPECT_NE(
      shadowed.error().Message().find("remove that installation with 'vonra uninstall' first"),
      std::string::npos)
      << shadowed.error().Message();
  ASSERT_TRUE(unit.Unregister());

  fs::remove(packaged);
  // With the package's file removed, no folder has the unit, and the error must point the user to
  // reinstalling.
  auto missing = unit.EnablePackaged();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("reinstall the package"), std::string::npos)
      << missing.error().Message();
}

TEST(PackagedUnitText, NamesTheProgramAndTheLogOfWhicheverUserEnablesIt) {
  auto text = packagedUnitText("/usr/bin/vonrad");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExecStart=\"/usr/bin/vonrad\" \"--log-file\" \"%h/.vonra/agent.log\"\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nWantedBy=default.target\n"), std::string::npos);
  // A relative program path is refused here too, since systemd only runs absolute paths.
  EXPECT_FALSE(packagedUnitText("bin/vonrad")) << "systemd runs absolute paths only";
}

TEST_F(SystemdUnitTest, RestorePutsBackTheRegistrationAFailedInstallFound) {
  // The agent as an earlier install left it, then a new install's unit for
  // other programs, registered and started, and then put back.
  const Launch before{"/bin/sleep", {"600"}};
  const Launch after{"/bin/sleep", {"700"}};
  struct Case {
    std::string what;
    bool registered;
    bool running;
  };
  for (const Case& c :
       {Case{"nothing registered", false, false}, Case{"registered and running", true, true},
        Case{"registered and stopped", true, false}}) {
    SCOPED_TRACE(c.what);
    if (c.registered) {
      ASSERT_TRUE(unit_.Register(before));
    }
    if (c.running) {
      ASSERT_TRUE(unit_.Start());
    }
    // Save is taken before anything changes; Restore must then bring back the earlier unit text,
    // the enabled marker and the running state, or remove file and marker when nothing was
    // registered.
    const Saved saved = unit_.Save();
    unit_.StopRunning();  // as install does before it replaces the programs
    ASSERT_TRUE(unit_.Register(after));
    ASSERT_TRUE(unit_.Start());

    unit_.Restore(saved);
    const Status status = unit_.Query();
    EXPECT_EQ(status.registered, c.registered);
    EXPECT_EQ(status.running, c.running);
    if (c.registered) {
      EXPECT_EQ(support::ReadText(*unitPath()), *unitText(before));
      EXPECT_TRUE(fs::exists(state_ / "enabled"));
    } else {
      EXPECT_FALSE(fs::exists(*unitPath()));
      EXPECT_FALSE(fs::exists(state_ / "enabled"));
    }
    if (c.running) {
      // exec holds the last start, so seeing 600 rather than 700 proves Restore started the old
      // program again after the new one ran.
      EXPECT_EQ(started(state_), (std::vector<std::string>{"/bin/sleep", "/bin/sleep", "600"}))
          << "the old agent runs again";
    }
    // Each case ends unregistered, so the next one begins from no unit and no enabled marker.
    ASSERT_TRUE(unit_.Unregister());
  }
}

TEST_F(SystemdUnitTest, LoginSessionsSayWhetherADesktopIsOpenAndWhetherTheUserLingers) {
  const fs::path logind = home_.Root() / "logind";
  struct Case {
    std::string what;
    bool linger;
    std::string session;  // the type of the user's one session, empty: none
    Sessions want;
  };
  const Case cases[] = {
      {"neither logged in nor lingering", false, "", {false, false}},
      {"a headless server that lingers", true, "", {false, true}},
      {"logged in over ssh", false, "tty", {false, false}},
      {"an X11 desktop", false, "x11", {true, false}},
      {"a Wayland desktop that also lingers", true, "wayland", {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The logind folder is emptied each case, so a linger or session file from the previous case
    // cannot leak into the next.
    fs::remove_all(logind);
    fs::create_directories(logind);
    home_.Set("FAKE_LOGINCTL_DIR", logind.string());
    if (c.linger) std::ofstream(logind / "linger") << "";
    if (!c.session.empty()) std::ofstream(logind / "session") << c.session << "\n";
    // Only x11 and wayland sessions count as graphical; a tty session or none gives false, and
    // lingering follows the linger file alone.
    const Sessions got = unit_.LoginSessions();
    EXPECT_EQ(got.graphical, c.want.graphical);
    EXPECT_EQ(got.lingering, c.want.lingering);
  }

  // Without logind, or without loginctl, nothing is known.
  home_.Unset("FAKE_LOGINCTL_DIR");
  // With FAKE_LOGINCTL_DIR unset, and again with no loginctl on PATH, both answers stay empty
  // rather than false.
  EXPECT_FALSE(unit_.LoginSessions().graphical.has_value());
  EXPECT_FALSE(unit_.LoginSessions().lingering.has_value());
  home_.Set("PATH", "/nonexistent");
  EXPECT_FALSE(unit_.LoginSessions().lingering.has_value());
}

}  // namespace
}  // namespace vonra::autostart
