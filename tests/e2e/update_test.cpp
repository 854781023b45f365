// `vonra update` end to end on Linux: an older build of this tree, installed
// with `vonra install` (a systemd user unit through the stand-in systemctl)
// and online at the devstack's relay, updates itself from the devstack's
// release site, where `vonra-devstack publish` has put this build. The older
// build was made with that site as its release site (a build setting) and a
// version one below this build's.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <fstream>

#include "e2e/agent_fixture.h"
#include "support/certs.h"
#include "support/http_test_server.h"
#include "support/poll.h"
#include "support/port_lock.h"

#if defined(VONRA_TEST_OLDER_BIN_DIR)

namespace vonra::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const fs::path kOlderBin = VONRA_TEST_OLDER_BIN_DIR;
constexpr const char* kOlderVersion = VONRA_TEST_OLDER_VERSION;

class UpdateE2E : public AgentE2E {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--release-listen", "127.0.0.1:" + std::to_string(VONRA_TEST_RELEASE_PORT)};
  }

  void SetUp() override {
    if (!fs::exists(kOlderBin / "vonra")) {
      GTEST_SKIP() << "no older build in " << kOlderBin << " (VONRA_BUILD_UPDATE_E2E is off)";
    }
    // The devstack's release site takes the fixed port.
    port_lock_ = std::make_unique<support::PortLock>(VONRA_TEST_RELEASE_PORT);
    AgentE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(systemctl_);
    fs::create_directories(tmp_);
    const char* path = std::getenv("PATH");
    agent_env_["PATH"] = std::string(VONRA_TEST_FAKES_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    agent_env_["FAKE_SYSTEMCTL_DIR"] = systemctl_.string();
    agent_env_["XDG_DATA_HOME"] = data_.string();
    // The update's temporary folder goes here, where the test can look.
    agent_env_["TMPDIR"] = tmp_.string();
  }
  void TearDown() override {
    // The agent the stand-in started is nobody's child: end it here.
    std::ifstream pid_file(systemctl_ / "pid");
    int pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
    // The port is free once the devstack has gone.
    devstack_.reset();
    port_lock_.reset();
  }

  support::ProgramResult Vonra(const fs::path& program, std::vector<std::string> args) {
    return support::RunProgram(program, args, Options(120s));
  }

  // Whether the relay has a session of this device from an agent of `version`.
  bool OnlineAs(const std::string& version) {
    const std::string body = Admin("GET", "/admin/status");
    auto status = json::Parse(body);
    const json::Value* devices = status ? status->Find("devices") : nullptr;
    if (devices == nullptr) return false;
    for (const json::Value& d : devices->Items()) {
      if (Field(d.Source(), {"deviceId"}) == device_id_ &&
          Field(d.Source(), {"agentVersion"}) == version) {
        return true;
      }
    }
    return false;
  }

  static std::string Header(const std::string& installed, const std::string& latest) {
    return "Installed: " + installed + "\nLatest:    " + latest + "\n\n";
  }

  fs::path systemctl_ = home_.Root() / "systemctl";
  fs::path data_ = home_.Root() / "data";
  fs::path tmp_ = home_.Root() / "tmp";
  fs::path installed_ = data_ / "vonraio";
  fs::path log_ = home_.Home() / ".vonra" / "agent.log";
  std::unique_ptr<support::PortLock> port_lock_;
};

TEST_F(UpdateE2E, AnInstalledOlderBuildUpdatesToThePublishedOne) {
  const std::string newer = build::kVersion;

  // The devstack publishes this build.
  support::ProgramOptions quiet;
  quiet.timeout = 120s;
  auto publish =
      support::RunProgram(kBin / "vonra-devstack", {"publish", "--state", state().string()}, quiet);
  ASSERT_EQ(publish.exit_code, 0) << publish.out << publish.err;
  EXPECT_THAT(publish.out, StartsWith("published " + newer + " ("));
  // The older build trusts the key it signed with (a test build takes it
  // from the environment).
  auto key = support::RunProgram(kBin / "vonra-devstack",
                                 {"release-key", "--state", state().string()}, quiet);
  ASSERT_EQ(key.exit_code, 0) << key.err;
  agent_env_["VONRA_TEST_RELEASE_KEYS"] = std::string(TrimSpace(key.out));

  // The older build, installed as a user would, comes online.
  EXPECT_EQ(Vonra(kOlderBin / "vonra", {"version"}).out,
            std::string("vonra agent ") + kOlderVersion + "\n");
  auto install = Vonra(kOlderBin / "vonra", {"install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_TRUE(support::Eventually([&] { return OnlineAs(kOlderVersion); }, 30s))
      << ReadText(log_) << ReadText(systemctl_ / "service.log");

  auto check = Vonra(installed_ / "vonra", {"update", "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out,
            Header(kOlderVersion, newer) + "Update available. Install it with: vonra update\n");

  auto update = Vonra(installed_ / "vonra", {"update"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  // Our lines, then the new program's installer on the same console.
  EXPECT_THAT(update.out, StartsWith(Header(kOlderVersion, newer) + "Downloading " + newer +
                                     "\u2026\nInstalling\u2026\n"
                                     "\n\u2713  vonraio is installed and running.\n"
                                     "   Installed in: " +
                                     installed_.string() + "\n"));
  EXPECT_EQ(update.err, "") << "no progress line without a terminal";

  // The installed programs are the new build's, and its agent is online.
  EXPECT_EQ(Vonra(installed_ / "vonra", {"version"}).out, "vonra agent " + newer + "\n");
  EXPECT_EQ(ReadText(installed_ / "vonra"), ReadText(kBin / "vonra"));
  if (fs::exists(kBin / "vonrad")) {
    EXPECT_EQ(ReadText(installed_ / "vonrad"), ReadText(kBin / "vonrad"));
  }
  EXPECT_TRUE(support::Eventually([&] { return OnlineAs(newer); }, 30s))
      << ReadText(log_) << ReadText(systemctl_ / "service.log");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_))
    left.push_back(e.path().filename().string());
  EXPECT_THAT(left, IsEmpty()) << "the temporary folder is gone";
}

// A deliberately broken new build: its installer puts it in place and stops
// the agent, and its agent never comes online (its status says "offline").
// The older build, updating to it, waits the minute, puts its own programs
// back, restarts its agent and fails; the old agent comes online again.
TEST_F(UpdateE2E, AnUpdateWhoseAgentNeverComesOnlineIsRolledBack) {
  const std::string newer = build::kVersion;
  const fs::path broken = home_.Root() / "broken";
  fs::create_directories(broken);
  // The updating vonra runs from the installed file: the stand-in replaces
  // it by a rename, as the real installer moves it aside.
  const std::string script =
      "#!/bin/sh\n"
      "dir=\"$XDG_DATA_HOME/vonraio\"\n"
      "case \"$1\" in\n"
      "version) echo 'vonra agent " +
      newer +
      "' ;;\n"
      "install) cp \"$0\" \"$dir/vonra.new\" && mv -f \"$dir/vonra.new\" \"$dir/vonra\" &&"
      " systemctl --user stop vonraio.service ;;\n"
      "status) echo '{\"state\":\"offline\"}' ;;\n"
      "*) exit 2 ;;\n"
      "esac\n";
  std::ofstream(broken / "vonra") << script;
  fs::permissions(broken / "vonra", static_cast<fs::perms>(0755));
  support::ProgramOptions quiet;
  quiet.timeout = 120s;
  auto publish = support::RunProgram(kBin / "vonra-devstack",
                                     {"publish", "--state", state().string(), "--from",
                                      broken.string(), "--windows", "none", "--deb", "none"},
                                     quiet);
  ASSERT_EQ(publish.exit_code, 0) << publish.out << publish.err;
  auto key = support::RunProgram(kBin / "vonra-devstack",
                                 {"release-key", "--state", state().string()}, quiet);
  ASSERT_EQ(key.exit_code, 0) << key.err;
  agent_env_["VONRA_TEST_RELEASE_KEYS"] = std::string(TrimSpace(key.out));

  auto install = Vonra(kOlderBin / "vonra", {"install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_TRUE(support::Eventually([&] { return OnlineAs(kOlderVersion); }, 30s))
      << ReadText(log_) << ReadText(systemctl_ / "service.log");

  auto update = Vonra(installed_ / "vonra", {"update"});
  EXPECT_EQ(update.exit_code, 1) << update.out << update.err;
  EXPECT_THAT(update.out, HasSubstr("Installing\u2026\n"
                                    "The new agent did not come online within 1m0s: went back "
                                    "to " +
                                    std::string(kOlderVersion) + ".\n"));
  EXPECT_THAT(update.err, HasSubstr("the update to " + newer + " was rolled back"));
  EXPECT_EQ(ReadText(installed_ / "vonra"), ReadText(kOlderBin / "vonra"));
  EXPECT_EQ(Vonra(installed_ / "vonra", {"version"}).out,
            std::string("vonra agent ") + kOlderVersion + "\n");
  // The broken build stopped the agent; the rollback started it again.
  const std::string calls = ReadText(systemctl_ / "calls");
  EXPECT_GT(calls.rfind("start"), calls.rfind("stop")) << calls;
  EXPECT_TRUE(support::Eventually([&] { return OnlineAs(kOlderVersion); }, 30s))
      << ReadText(log_) << ReadText(systemctl_ / "service.log");
}

// `vonra update` ended by a signal while the archive comes: the update's
// temporary folder goes with it, and the program ends as the signal says.
// The older build's release site is this test's own server on the fixed
// port, which announces the archive and then sends nothing more.
class UpdateSignalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kOlderBin / "vonra")) {
      GTEST_SKIP() << "no older build in " << kOlderBin << " (VONRA_BUILD_UPDATE_E2E is off)";
    }
    std::ofstream(home_.Root() / "ca.pem") << ca_.PEM();
    fs::create_directories(tmp_);
    port_lock_ = std::make_unique<support::PortLock>(VONRA_TEST_RELEASE_PORT);
    server_ = std::make_unique<support::TestServer>(
        [this](const support::SeenRequest& request, support::TestServer::Conn& conn) {
          if (request.target == "/latest.txt") {
            conn.Respond(200, "", std::string(build::kVersion) + "\n");
            return;
          }
          archive_asked_ = true;
          if (conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nPK")) {
            while (!server_->Stopping() && !conn.WaitForClose(200ms)) {
            }
          }
        },
        support::TestServer::Listen{.port = VONRA_TEST_RELEASE_PORT}, &cert_);
  }

  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_))
      names.push_back(e.path().filename().string());
    return names;
  }

  support::TempHome home_;
  support::CA ca_ = support::CA::Create("Release CA");
  support::Cert cert_ =
      ca_.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
  fs::path tmp_ = home_.Root() / "tmp";
  std::atomic<bool> archive_asked_{false};
  std::unique_ptr<support::PortLock> port_lock_;
  std::unique_ptr<support::TestServer> server_;
};

TEST_F(UpdateSignalE2E, ASignalRemovesTheTemporaryFolder) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    archive_asked_ = false;
    support::EnvChanges env = support::TestNetworkEnv(home_.Root() / "ca.pem");
    env["HOME"] = home_.Home().string();
    env["TMPDIR"] = tmp_.string();
    support::ProgramOptions options;
    options.env = env;
    support::BackgroundProgram update(kOlderBin / "vonra", {"update"}, options,
                                      home_.Root() / "update");
    ASSERT_TRUE(update.Started()) << update.StartError();
    // Downloading: the folder exists and the archive is on its way.
    ASSERT_TRUE(support::Eventually([&] { return archive_asked_.load(); }))
        << update.Output() << update.Errors();
    ASSERT_THAT(TempEntries(), ElementsAre(StartsWith("vonra-update-")));
    ::kill(update.Pid(), sig);
    ASSERT_TRUE(update.WaitExit(20s).has_value()) << "still running after the signal";
    EXPECT_EQ(update.TermSignal(), sig) << update.Output() << update.Errors();
    EXPECT_THAT(TempEntries(), IsEmpty()) << "the temporary folder is gone";
    EXPECT_EQ(update.Errors(), "");
  }
}

}  // namespace
}  // namespace vonra::e2e

#endif  // VONRA_TEST_OLDER_BIN_DIR
