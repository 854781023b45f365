// `vonra ssh` end to end: the devstack of AgentE2E with two enrolled devices
// of one organization — the target (the fixture's own home, named "e2e"),
// whose `vonra up` bridges to a real sshd started by the test, and the
// client ("laptop"), a second home from which `vonra ssh` runs.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <regex>

#include "e2e/agent_fixture.h"
#include "support/sshd.h"

namespace vonra::e2e {

// The parts of a metrics line, or found == false.
struct Metrics {
  bool found = false;
  long tunnel_ms = 0;
  long ttfs_ms = 0;
  std::string device;
  std::string transport;
};

inline Metrics ParseMetrics(const std::string& err) {
  static const std::regex line(
      R"((?:^|\n)ttfs_tunnel_ms=(\d+) ttfs_ms=(\d+) device=(\S+) transport=(\S+)\n)");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return {};
  return {true, std::stol(m[1]), std::stol(m[2]), m[3], m[4]};
}

inline std::string CurrentUser() {
  const passwd* me = ::getpwuid(::geteuid());
  return me != nullptr ? me->pw_name : "";
}

class SshE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sshd_ = std::make_unique<support::SSHD>(home_.Root() / "sshd");
    if (!sshd_->Unavailable().empty()) GTEST_SKIP() << sshd_->Unavailable();
    ASSERT_TRUE(sshd_->Running()) << sshd_->Problem();
    client_home_ = home_.Root() / "laptop";
    client_id_ = Enroll(client_home_, "laptop");
    ASSERT_FALSE(client_id_.empty());
  }

  // Enrolls another device in a home of its own under `root`; its ID. It
  // knows the relay by `relay` (default: the devstack's address).
  std::string Enroll(const fs::path& root, const std::string& name, const std::string& token = "T",
                     const std::string& relay = {}) {
    for (const char* sub : {"home", "config", "run"})
      fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all);
    auto login =
        support::RunProgram(kBin / "vonra",
                            {"login", "--url", control_url_, "--relay",
                             relay.empty() ? relay_ : relay, "--token", token, "--name", name},
                            HomeOptions(root));
    EXPECT_EQ(login.exit_code, 0) << login.out << login.err;
    return Field(ReadText(root / "home" / ".vonra" / "config.json"), {"deviceId"});
  }

  // The agent's environment with the home under `root` instead.
  support::ProgramOptions HomeOptions(const fs::path& root) const {
    support::ProgramOptions options = Options(30s);
    options.env["HOME"] = (root / "home").string();
    options.env["XDG_CONFIG_HOME"] = (root / "config").string();
    options.env["XDG_RUNTIME_DIR"] = (root / "run").string();
    return options;
  }

  // `vonra up` on the target, bridging SSH sessions to the test's sshd;
  // returns once the relay has it registered.
  void StartTarget() {
    support::ProgramOptions options = Options();
    options.env["VONRA_SSH_ADDR"] = sshd_->Address();
    target_ = std::make_unique<support::BackgroundProgram>(
        kBin / "vonra", std::vector<std::string>{"up"}, options, home_.Root() / "agent");
    ASSERT_TRUE(target_->Started()) << target_->StartError();
    ASSERT_TRUE(target_->WaitForOutput(OnlineLine())) << target_->Output() << target_->Errors();
  }

  // `vonra ssh args…` on the client, logging in with the sshd's key; `env`
  // adds to or overrides the client's environment.
  support::ProgramResult Ssh(std::vector<std::string> args,
                             const std::map<std::string, std::optional<std::string>>& env = {},
                             const fs::path& root = {}) {
    args.insert(args.begin(), "ssh");
    support::ProgramOptions options = HomeOptions(root.empty() ? client_home_ : root);
    options.env["VONRA_SSH_IDENTITY"] = sshd_->ClientKey().string();
    options.env["VONRA_AUTH_TOKEN"] = std::nullopt;
    for (const auto& [name, value] : env)
      options.env[name] = value;
    auto r = support::RunProgram(kBin / "vonra", args, options);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    return r;
  }

  // The line `vonra ssh` prints before it dials the relay.
  std::string ConnectingLine(const std::string& typed, const std::string& id) const {
    return "Connecting to " + typed + " (" + id.substr(0, 8) + ") via " + relay_ + " ...\n";
  }

  std::unique_ptr<support::SSHD> sshd_;
  std::unique_ptr<support::BackgroundProgram> target_;
  fs::path client_home_;
  std::string client_id_;
};

}  // namespace vonra::e2e
