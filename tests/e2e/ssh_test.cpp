// `vonra ssh` through the devstack's relay to a real sshd behind the target
// device's agent, with the system's own ssh client (or a fake one that
// records how it was started).
#include <gmock/gmock.h>

#include "e2e/ssh_fixture.h"
#include "support/net_lab.h"

namespace vonra::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(SshE2E, RemoteCommandOutputComesThroughTheRelay) {
  StartTarget();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"e2e", "--", "echo", "ok"},
                                               {"e2e", "-l", CurrentUser(), "echo", "ok"}}) {
    SCOPED_TRACE(args.size());
    const auto started = std::chrono::steady_clock::now();
    auto r = Ssh(args);
    const auto ran = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ConnectingLine("e2e", device_id_) + "ok\n");
    Metrics m = ParseMetrics(r.err);
    ASSERT_TRUE(m.found) << r.err;
    EXPECT_EQ(r.err, fmt::format("ttfs_tunnel_ms={} ttfs_ms={} device=e2e transport=quic\n",
                                 m.tunnel_ms, m.ttfs_ms));
    // Both count from the start, in milliseconds: the first output comes
    // after the tunnel, and within the time the command ran.
    EXPECT_GT(m.tunnel_ms, 0);
    EXPECT_GE(m.ttfs_ms, m.tunnel_ms);
    EXPECT_LE(std::chrono::milliseconds(m.ttfs_ms), ran);
  }
  // The target's host key is kept in the client's own file, under its ID,
  // owner-only like everything else in the folder.
  const fs::path known_hosts = client_home_ / "home" / ".vonra" / "known_hosts";
  EXPECT_THAT(ReadText(known_hosts), HasSubstr("ssh-ed25519 "));
  EXPECT_EQ(fs::status(known_hosts).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SshE2E, RemoteExitCodeBecomesAnErrorAfterTheMetricsLine) {
  StartTarget();
  auto r = Ssh({"e2e", "--", "exit", "3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, ConnectingLine("e2e", device_id_));
  Metrics m = ParseMetrics(r.err);
  ASSERT_TRUE(m.found) << r.err;
  // Nothing was printed: the first-output time is the time until the end.
  EXPECT_GE(m.ttfs_ms, m.tunnel_ms);
  EXPECT_EQ(r.err, fmt::format("ttfs_tunnel_ms={} ttfs_ms={} device=e2e transport=quic\n"
                               "Error: exit status 3\nexit status 3\n",
                               m.tunnel_ms, m.ttfs_ms));
}

TEST_F(SshE2E, TargetListedOfflineEndsBeforeTheRelay) {
  for (const std::string& typed : {std::string("e2e"), device_id_}) {
    SCOPED_TRACE(typed);
    auto r = Ssh({typed, "--", "echo", "ok"});
    const std::string message =
        "device \"" + typed + "\" is offline \u2014 run: vonra up on that machine";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + message + "\n" + message + "\n");
  }
  EXPECT_THAT(devstack_->Output(), Not(HasSubstr("for ssh")));
}

// When the lookup gives no answer or no match, the relay judges the typed
// device, and its reason becomes advice.
TEST_F(SshE2E, RelayRefusalsBecomeAdvice) {
  const fs::path other_home = home_.Root() / "other-org";
  auto token = support::RunProgram(kBin / "vonra-devstack",
                                   {"token", "--state", state().string(), "--org", "org-other"});
  ASSERT_EQ(token.exit_code, 0) << token.err;
  const std::string other_token(TrimSpace(token.out));
  ASSERT_FALSE(Enroll(other_home, "stranger", other_token).empty());

  struct Case {
    std::string name;
    std::string typed;
    std::map<std::string, std::optional<std::string>> env;
    fs::path root;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lookup refused, target offline",
       device_id_,
       {{"VONRA_AUTH_TOKEN", "not-a-token"}},
       {},
       "device \"" + device_id_ + "\" is not online\n\nRun on the target machine:\n  vonra up"},
      {"unknown device",
       "no-such-box",
       {},
       {},
       "device \"no-such-box\" not found \u2014 verify the device slug with: vonra devices"},
      {"device of another organization",
       device_id_,
       {},
       other_home,
       "SSH access denied: access denied: not in the same org\n\n"
       "Check device enrollment status in the dashboard."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ssh({c.typed, "--", "echo", "ok"}, c.env, c.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, ConnectingLine(c.typed, c.typed));
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.message + "\n");
  }
}

TEST_F(SshE2E, WithoutSshOnThePathTheTunnelIsMadeButNoMetrics) {
  StartTarget();
  const fs::path empty_bin = home_.Root() / "empty-bin";
  fs::create_directories(empty_bin);
  auto r = Ssh({"e2e", "--", "echo", "ok"}, {{"PATH", empty_bin.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, ConnectingLine("e2e", device_id_));
  EXPECT_EQ(r.err, "Error: ssh not found in PATH\nssh not found in PATH\n");
  EXPECT_TRUE(devstack_->WaitForOutput(client_id_ + ": ssh to " + device_id_ + " joined"))
      << devstack_->Output();
}

TEST_F(SshE2E, FallsBackToWebSocketWhenQUICIsSilent) {
  Admin("POST", "/admin/quic-silent?on=1");
  StartTarget();
  // The command's own limit for QUIC, not the tests' shorter one.
  auto r = Ssh({"e2e", "--", "echo", "ok"}, {{"VONRA_QUIC_DIAL_LIMIT_MS", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ConnectingLine("e2e", device_id_) + "ok\n");
  Metrics m = ParseMetrics(r.err);
  ASSERT_TRUE(m.found) << r.err;
  EXPECT_EQ(m.transport, "wss");
  // The QUIC attempt had its 3 s before the WebSocket.
  EXPECT_GE(m.tunnel_ms, 2900);

  // The client remembers that the WebSocket connected, for the next
  // session to start it at once beside QUIC (how the dial uses the memory
  // is the probe's own test, and the agent's log shows it end to end).
  const std::string remembered = ReadText(client_home_ / "home" / ".vonra" / "transports.json");
  EXPECT_THAT(remembered, HasSubstr("\"relay\": \"" + relay_ + "\""));
  EXPECT_THAT(remembered, HasSubstr("\"transport\": \"wss\""));
  auto again = Ssh({"e2e", "--", "echo", "ok"}, {{"VONRA_QUIC_DIAL_LIMIT_MS", std::nullopt}});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  Metrics m2 = ParseMetrics(again.err);
  ASSERT_TRUE(m2.found) << again.err;
  EXPECT_EQ(m2.transport, "wss");
}

// A client whose network answers UDP with "port unreachable" (its relay
// address is a lab that rejects): the QUIC attempt ends at that answer and
// every session runs over the WebSocket, the second one too, when the
// client remembers the WebSocket and dials both at once.
TEST_F(SshE2E, UDPRejectedEverySessionRunsOverTheWebSocket) {
  StartTarget();
  auto lab = support::UDPLab::Start(relay_);
  ASSERT_TRUE(lab) << lab.error().Message();
  ASSERT_TRUE((*lab)->SetReject(true));
  const fs::path root = home_.Root() / "behind-a-firewall";
  ASSERT_FALSE(Enroll(root, "behind-a-firewall", "T", (*lab)->Address()).empty());
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session == 1 ? "first session" : "second session, the WebSocket remembered");
    auto r = Ssh({"e2e", "--", "echo", "ok"}, {{"VONRA_QUIC_DIAL_LIMIT_MS", std::nullopt}}, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith(" ...\nok\n"));
    Metrics m = ParseMetrics(r.err);
    ASSERT_TRUE(m.found) << r.err;
    EXPECT_EQ(m.transport, "wss");
  }
}

// A stand-in `ssh` first on PATH writes down its arguments, one per line,
// and whether the port it was given answers.
TEST_F(SshE2E, ClientStartsWithTheArgumentsOfTheSession) {
  StartTarget();
  const fs::path bin = home_.Root() / "fake-bin";
  const fs::path record = home_.Root() / "ssh-args";
  fs::create_directories(bin);
  std::ofstream(bin / "ssh") << "#!/bin/bash\n"
                             << "printf '%s\\n' \"$@\" > '" << record.string() << "'\n"
                             << "exec 3<>/dev/tcp/127.0.0.1/$2 && echo connected >> '"
                             << record.string() << "'\n";
  fs::permissions(bin / "ssh", fs::perms::owner_all);

  auto r = Ssh({"-l", "ubuntu", "e2e", "--", "ls", "-l", "a b"},
               {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"VONRA_SSH_IDENTITY", "/keys/id x"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(ParseMetrics(r.err).found) << r.err;

  std::vector<std::string> args;
  std::istringstream lines(ReadText(record));
  for (std::string line; std::getline(lines, line);)
    args.push_back(line);
  ASSERT_GE(args.size(), 2u);
  const std::string known_hosts = (client_home_ / "home" / ".vonra" / "known_hosts").string();
  EXPECT_EQ(args, (std::vector<std::string>{"-p",  args[1],
                                            "-o",  "StrictHostKeyChecking=accept-new",
                                            "-o",  "UserKnownHostsFile=\"" + known_hosts + "\"",
                                            "-o",  "HostKeyAlias=" + device_id_,
                                            "-o",  "BatchMode=yes",
                                            "-o",  "LogLevel=ERROR",
                                            "-o",  "IdentitiesOnly=yes",
                                            "-i",  "/keys/id x",
                                            "-l",  "ubuntu",
                                            "--",  "localhost",
                                            "ls",  "-l",
                                            "a b", "connected"}));
  EXPECT_GT(std::stoi(args[1]), 0);
}

// A remote command that reads like an ssh option is the remote side's
// command, never a setting of the local client: a ProxyCommand taken here
// would run a program on this machine.
TEST_F(SshE2E, RemoteCommandWordsAreNotOptionsOfTheLocalClient) {
  StartTarget();
  const fs::path marker = home_.Root() / "proxy-command-ran";
  auto r = Ssh({"e2e", "--", "-oProxyCommand=touch " + marker.string()});
  EXPECT_FALSE(fs::exists(marker)) << "the local ssh ran the remote command as its ProxyCommand";
  // The remote shell got the words (and refused them as options of its
  // own); 255 would be the local ssh failing to reach the tunnel.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: exit status ")) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("exit status 255"))) << r.err;
  EXPECT_TRUE(ParseMetrics(r.err).found) << r.err;
}

// Trust on first use: a target whose host key changes behind the relay is
// refused by ssh, not silently accepted.
TEST_F(SshE2E, ChangedHostKeyIsRefused) {
  StartTarget();
  auto first = Ssh({"e2e", "--", "echo", "ok"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  ASSERT_TRUE(sshd_->RestartWithNewHostKey()) << sshd_->Problem();
  auto second = Ssh({"e2e", "--", "echo", "ok"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, ConnectingLine("e2e", device_id_));
  EXPECT_THAT(second.err, HasSubstr("Host key verification failed."));
  EXPECT_THAT(second.err, EndsWith("Error: exit status 255\nexit status 255\n"));
  EXPECT_TRUE(ParseMetrics(second.err).found) << second.err;
}

}  // namespace
}  // namespace vonra::e2e
