// `vonra install`, the service commands and `vonra uninstall` end to end on
// Linux: the built programs in a throw-away home enrolled with the devstack,
// a systemd user unit driven through a stand-in `systemctl` (this machine
// runs no systemd) that really starts the unit's program, so that the
// installed agent comes online at the relay.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "e2e/agent_fixture.h"
#include "platform/host.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InstallE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(systemctl_);
    fs::create_directories(home_.Home() / ".local" / "bin");
    const char* path = std::getenv("PATH");
    agent_env_["PATH"] = std::string(VONRA_TEST_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    agent_env_["FAKE_SYSTEMCTL_DIR"] = systemctl_.string();
    agent_env_["XDG_DATA_HOME"] = data_.string();
  }
  void TearDown() override {
    // The agent the stand-in started is nobody's child: end it here.
    std::ifstream pid_file(systemctl_ / "pid");
    int pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

  support::ProgramResult Vonra(const fs::path& program, std::vector<std::string> args,
                               std::string input = {}) {
    auto options = Options(60s);
    options.input = std::move(input);
    return support::RunProgram(program, args, options);
  }
  bool Online() { return !RelaySession().empty(); }

  fs::path systemctl_ = home_.Root() / "systemctl";
  fs::path data_ = home_.Root() / "data";
  fs::path installed_ = data_ / "vonraio";
  fs::path unit_ = home_.ConfigHome() / "systemd" / "user" / "vonraio.service";
  fs::path log_ = home_.Home() / ".vonra" / "agent.log";
};

TEST_F(InstallE2E, InstallStartAtLoginStopStartAndRemove) {
  const std::string detail = "systemd user unit \"vonraio.service\", starts at login";
  auto install = Vonra(kBin / "vonra", {"install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_EQ(install.out,
            "\n\u2713  vonraio is installed and running.\n"
            "   Installed in: " +
                installed_.string() +
                "\n"
                "   " +
                detail +
                "\n"
                "   Logs: " +
                log_.string() +
                "\n"
                "   Command: " +
                (home_.Home() / ".local/bin/vonra").string() +
                "\n"
                "\n   Your machine is at " +
                build::kDashboardURL +
                "/dashboard\n"
                "   Remove it from your system's app list, or run: vonra uninstall\n");
  for (const char* program : {"vonra", "vonrad"}) {
    struct stat st {};
    ASSERT_EQ(::stat((installed_ / program).c_str(), &st), 0) << program;
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // The background program sits beside the console program: it is what
  // runs at login.
  EXPECT_THAT(ReadText(unit_), HasSubstr("ExecStart=\"" + (installed_ / "vonrad").string() +
                                         "\" \"--log-file\" \"" + log_.string() + "\"\n"));
  EXPECT_TRUE(fs::exists(data_ / "applications" / "vonraio.desktop"));
  ASSERT_TRUE(support::Eventually([&] { return Online(); }, 30s))
      << ReadText(log_) << ReadText(systemctl_ / "service.log");
  // The relay holds the session before its answer reaches the agent, which
  // writes the line only then.
  EXPECT_TRUE(support::Eventually(
      [&] {
        return ReadText(log_).find("\u2713 Online  device=" + device_id_) != std::string::npos;
      },
      30s))
      << ReadText(log_);

  // The agent answers: its summary line follows the lines of the
  // registration.
  auto status = Vonra(kBin / "vonra", {"service", "status"});
  EXPECT_EQ(status.exit_code, 0);
  const std::string registered =
      "Running in the background.\n  " + detail + "\n  Logs: " + log_.string() + "\n";
  EXPECT_EQ(status.out.substr(0, registered.size()), registered);
  EXPECT_THAT(status.out.substr(registered.size()), ::testing::StartsWith("  Online via "));

  // Again from the installation folder: nothing copied, the agent left alone.
  auto again = Vonra(installed_ / "vonra", {"install"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Installed in")));

  auto stop = Vonra(kBin / "vonra", {"service", "stop"});
  EXPECT_EQ(stop.out, "\u2713  Stopped. It will start again at your next login.\n");
  EXPECT_EQ(
      Vonra(kBin / "vonra", {"service", "status"}).out,
      "Registered, but not running right now.\n  " + detail + "\n  Logs: " + log_.string() + "\n");
  auto start = Vonra(kBin / "vonra", {"service", "start"});
  EXPECT_EQ(start.out, "\u2713  Started.\n");
  // The new agent registers anew (the relay may still hold the old session
  // until it times out).
  EXPECT_TRUE(support::Eventually(
      [&] { return support::BackgroundProgram::Count(ReadText(log_), "\u2713 Online") >= 2; }, 30s))
      << ReadText(log_);

  // Asked and refused: nothing changes.
  auto refused = Vonra(installed_ / "vonra", {"uninstall"}, "no\n");
  EXPECT_EQ(refused.out, "Remove vonraio from this machine? [y/N] Left alone.\n");
  EXPECT_TRUE(fs::exists(unit_));

  auto removed = Vonra(installed_ / "vonra", {"uninstall", "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "\u2713  vonraio removed. This machine will show as offline.\n"
            "   Your enrollment key was kept \u2014 reinstalling will not need a new one.\n");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_FALSE(fs::exists(installed_));
  EXPECT_FALSE(fs::exists(data_ / "applications" / "vonraio.desktop"));
  EXPECT_FALSE(fs::is_symlink(home_.Home() / ".local/bin/vonra"));
  EXPECT_TRUE(fs::exists(home_.Home() / ".vonra" / "config.json"));
  EXPECT_FALSE(fs::exists(systemctl_ / "pid")) << "the agent was stopped";
  EXPECT_EQ(Vonra(kBin / "vonra", {"service", "status"}).out,
            "Not set to run in the background.\nSet it up with: vonra service install\n"
            "  not registered with systemd\n  Logs: " +
                log_.string() + "\n");

  // With --purge the enrollment goes too.
  ASSERT_EQ(Vonra(kBin / "vonra", {"install"}).exit_code, 0);
  auto purged = Vonra(installed_ / "vonra", {"uninstall", "--yes", "--purge"});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "\u2713  vonraio removed. This machine will show as offline.\n");
  EXPECT_FALSE(fs::exists(home_.Home() / ".vonra"));
}

TEST_F(InstallE2E, InstallsUnderAFolderWithADollarSignAndComesOnline) {
  // systemd substitutes no variables in the program it runs: the unit names
  // the folder as it is, and the agent started from it reaches the relay.
  data_ = home_.Root() / "da$ta 100%";
  installed_ = data_ / "vonraio";
  agent_env_["XDG_DATA_HOME"] = data_.string();
  auto install = Vonra(kBin / "vonra", {"install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_THAT(install.out, HasSubstr("   Installed in: " + installed_.string() + "\n"));
  ASSERT_TRUE(support::Eventually([&] { return Online(); }, 30s))
      << ReadText(unit_) << ReadText(systemctl_ / "service.log");
  const std::string exec = ReadText(systemctl_ / "exec");
  EXPECT_EQ(exec.substr(0, exec.find('\0')), (installed_ / "vonrad").string());

  auto removed = Vonra(installed_ / "vonra", {"uninstall", "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(installed_));
}

TEST_F(InstallE2E, LeavesTheUsersOwnCommandAndAppEntryAloneAndSaysSo) {
  // The user's own build linked as `vonra`, and an entry of that name that
  // another program wrote.
  const fs::path link = home_.Home() / ".local/bin/vonra";
  const fs::path own_build = home_.Root() / "src/build/vonra";
  fs::create_directories(own_build.parent_path());
  std::ofstream(own_build) << "#!/bin/sh\n";
  fs::create_symlink(own_build, link);
  const fs::path entry = data_ / "applications" / "vonraio.desktop";
  fs::create_directories(entry.parent_path());
  const std::string their_entry = "[Desktop Entry]\nType=Application\nName=vonraio (mine)\n";
  std::ofstream(entry) << their_entry;

  auto install = Vonra(kBin / "vonra", {"install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_THAT(install.out,
              HasSubstr("\n   Left alone: " + link.string() +
                        " is not vonraio's, so the command was not linked there\n"
                        "   Left alone: " +
                        entry.string() + " is not vonraio's, so no app entry was written\n"));
  EXPECT_THAT(install.out, Not(HasSubstr("   Command: ")));
  EXPECT_EQ(fs::read_symlink(link), own_build);
  EXPECT_EQ(ReadText(entry), their_entry);

  auto removed = Vonra(installed_ / "vonra", {"uninstall", "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(fs::read_symlink(link), own_build);
  EXPECT_EQ(ReadText(entry), their_entry);
  EXPECT_FALSE(fs::exists(installed_));
}

TEST_F(InstallE2E, RefusesWithoutEnrollmentOrAUserServiceManager) {
  const fs::path enrollment = home_.Root() / "enrollment";
  fs::rename(home_.Home() / ".vonra", enrollment);
  auto unenrolled = Vonra(kBin / "vonra", {"install"});
  EXPECT_EQ(unenrolled.exit_code, 1);
  EXPECT_EQ(unenrolled.err,
            "Error: this machine is not enrolled yet \u2014 run 'vonra login --token <key>' first\n"
            "this machine is not enrolled yet \u2014 run 'vonra login --token <key>' first\n");
  EXPECT_FALSE(fs::exists(installed_)) << "nothing changes";

  fs::rename(enrollment, home_.Home() / ".vonra");
  // Refusals that can be known before anything is copied: nothing changes.
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"no user service manager", [&] { std::ofstream(systemctl_ / "unreachable") << ""; },
       "no systemd user session is reachable"},
      {"a folder systemd cannot run a program from",
       [&] {
         data_ = home_.Root() / "o'neil";
         installed_ = data_ / "vonraio";
         agent_env_["XDG_DATA_HOME"] = data_.string();
       },
       "it allows no single quote in a program's path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto install = Vonra(kBin / "vonra", {"install"});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_THAT(install.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(installed_)) << "no program copied";
    EXPECT_FALSE(fs::exists(unit_)) << "no unit";
    EXPECT_FALSE(fs::exists(data_ / "applications")) << "no app entry";
    fs::remove(systemctl_ / "unreachable");
  }
}

TEST_F(InstallE2E, AFailedInstallPutsBackWhatItFound) {
  // The app entry cannot be written (a file where its folder goes): install
  // fails after the programs were copied and the unit was started.
  const fs::path applications = data_ / "applications";
  auto block = [&] {
    fs::remove_all(applications);
    fs::create_directories(data_);
    std::ofstream(applications) << "";
  };
  const fs::path link = home_.Home() / ".local/bin/vonra";

  block();
  auto first = Vonra(kBin / "vonra", {"install"});
  EXPECT_EQ(first.exit_code, 1) << first.out;
  EXPECT_THAT(first.err, HasSubstr("create application entry"));
  EXPECT_FALSE(fs::exists(installed_)) << "the folder it made goes";
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_FALSE(fs::exists(systemctl_ / "enabled"));
  EXPECT_FALSE(fs::exists(systemctl_ / "pid")) << "nothing runs";
  EXPECT_FALSE(fs::is_symlink(link));

  // Over an installation whose agent runs: the installed programs, the unit
  // and the running agent are what they were.
  fs::remove(applications);
  ASSERT_EQ(Vonra(kBin / "vonra", {"install"}).exit_code, 0);
  ASSERT_TRUE(support::Eventually([&] { return Online(); }, 30s)) << ReadText(log_);
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto vonra_inode = inode(installed_ / "vonra");
  const auto vonrad_inode = inode(installed_ / "vonrad");
  const std::string unit_text = ReadText(unit_);
  block();
  auto again = Vonra(kBin / "vonra", {"install"});
  EXPECT_EQ(again.exit_code, 1) << again.out;
  EXPECT_EQ(inode(installed_ / "vonra"), vonra_inode) << "the old program is back";
  EXPECT_EQ(inode(installed_ / "vonrad"), vonrad_inode);
  EXPECT_FALSE(fs::exists(installed_ / "vonra.old"));
  EXPECT_FALSE(fs::exists(installed_ / "vonrad.old"));
  EXPECT_EQ(ReadText(unit_), unit_text);
  std::ifstream pid_file(systemctl_ / "pid");
  int pid = 0;
  ASSERT_TRUE(pid_file >> pid) << "the agent was started again";
  EXPECT_EQ(inode("/proc/" + std::to_string(pid) + "/exe"), vonrad_inode) << "from the old program";
  EXPECT_TRUE(support::Eventually(
      [&] { return support::BackgroundProgram::Count(ReadText(log_), "\u2713 Online") >= 2; }, 30s))
      << "the agent runs again: " << ReadText(log_);
  EXPECT_TRUE(fs::is_symlink(link)) << "the first install's link stays";
}

TEST_F(InstallE2E, UninstallFromAnyCopyRemovesWhatInstallPutThere) {
  const fs::path link = home_.Home() / ".local/bin/vonra";
  ASSERT_EQ(Vonra(kBin / "vonra", {"install"}).exit_code, 0);
  ASSERT_TRUE(fs::is_symlink(link));
  // From the build folder, not the installation: the installed programs and
  // the link go all the same.
  auto removed = Vonra(kBin / "vonra", {"uninstall", "--yes"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "\u2713  vonraio removed. This machine will show as offline.\n"
            "   Your enrollment key was kept \u2014 reinstalling will not need a new one.\n");
  EXPECT_FALSE(fs::exists(installed_));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(unit_));

  // A file of the user's own in the folder stays, and so does the folder.
  ASSERT_EQ(Vonra(kBin / "vonra", {"install"}).exit_code, 0);
  std::ofstream(installed_ / "notes.txt") << "mine";
  auto kept = Vonra(kBin / "vonra", {"uninstall", "--yes"});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("   note: kept " + installed_.string() +
                                  ": it holds files that are not vonraio's\n"));
  EXPECT_EQ(ReadText(installed_ / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(installed_ / "vonra"));
  EXPECT_FALSE(fs::exists(installed_ / "vonrad"));
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST_F(InstallE2E, PurgeTakesTheKeyThatProtectedTheCredentials) {
  // Enrolled again into the protected store, whose key sits in the
  // configuration folder.
  agent_env_["VONRA_KEYSTORE"] = std::nullopt;
  auto login = Vonra(kBin / "vonra", {"login", "--url", control_url_, "--relay", relay_, "--token",
                                      "T", "--name", "e2e"});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  const fs::path key = home_.ConfigHome() / "vonraio" / "protect.key";
  ASSERT_TRUE(fs::exists(key));
  ASSERT_EQ(Vonra(kBin / "vonra", {"install"}).exit_code, 0);
  auto purged = Vonra(installed_ / "vonra", {"uninstall", "--yes", "--purge"});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "\u2713  vonraio removed. This machine will show as offline.\n");
  EXPECT_FALSE(fs::exists(home_.Home() / ".vonra"));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(key.parent_path()));
}

TEST_F(InstallE2E, SaysWhatAMachineWithoutADesktopNeedsToStartTheAgentAtBoot) {
  const fs::path logind = home_.Root() / "logind";
  agent_env_["FAKE_LOGINCTL_DIR"] = logind.string();
  const std::string user = platform::AccountName().value_or("$USER");
  const std::string advice =
      "   No graphical session: the agent stops when you log out and starts at your next login.\n"
      "   To run it from boot (a headless server), run as root: loginctl enable-linger " +
      user + "\n";
  const std::string on = "  Lingering: on \u2014 it starts at boot and runs without a login\n";
  const std::string off =
      "  Lingering: off \u2014 it runs while you are logged in ('loginctl "
      "enable-linger " +
      user + "' as root starts it at boot)\n";
  struct Case {
    std::string what;
    bool linger;
    std::string session;  // the type of the user's session, empty: none
    bool advised;
    std::string status_line;
  };
  const Case cases[] = {
      {"a server reached over ssh", false, "tty", true, off},
      {"a server that lingers", true, "", false, on},
      {"a desktop", false, "wayland", false, off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logind);
    fs::create_directories(logind);
    if (c.linger) std::ofstream(logind / "linger") << "";
    if (!c.session.empty()) std::ofstream(logind / "session") << c.session << "\n";
    auto install = Vonra(kBin / "vonra", {"install"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    if (c.advised) {
      EXPECT_THAT(install.out, HasSubstr("\n" + advice + "\n   Your machine is at "));
    } else {
      EXPECT_THAT(install.out, Not(HasSubstr("No graphical session")));
    }
    auto status = Vonra(kBin / "vonra", {"service", "status"});
    EXPECT_THAT(status.out, HasSubstr("starts at login\n" + c.status_line + "  Logs: "));
  }
}

}  // namespace
}  // namespace vonra::e2e
