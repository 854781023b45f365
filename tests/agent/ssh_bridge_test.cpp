#include "agent/ssh_bridge.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/background_program.h"
#include "support/local_service.h"
#include "support/log_capture.h"
#include "support/run_program.h"
#include "support/temp_home.h"
#include "transport/pipe.h"
#include "transport/tcp.h"

namespace vonra::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readToEnd(transport::Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

// Runs the bridge the way the dispatcher does (the stream closed once the
// handler returns) and gives the relay's end of the stream.
struct Bridge {
  Bridge() {
    auto [agent, relay] = transport::MakePipe();
    relay_end = relay;
    task = std::thread([agent = agent] {
      handleSSHRequest(agent);
      (void)agent->Close();
    });
  }
  ~Bridge() { task.join(); }
  std::shared_ptr<transport::PipeEnd> relay_end;
  std::thread task;
};

TEST(SSHBridge, UnreachableServerIsLoggedAndTheStreamEndsEmpty) {
  const std::string closed = "127.0.0.1:" + std::to_string(support::ClosedPort());
  struct Case {
    std::optional<std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {closed,
       "[agent] ssh dial " + closed + ": dial tcp " + closed + ": connect: connection refused\n"},
      {"no-port-here",
       "[agent] ssh dial no-port-here: dial tcp: address no-port-here: missing "
       "port in address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    support::TempHome home;
    home.Set("VONRA_SSH_ADDR", *c.env);
    support::LogCapture log;
    {
      Bridge bridge;
      EXPECT_EQ(readToEnd(*bridge.relay_end), "");
    }
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("ssh session started"), std::string::npos);
  }
}

TEST(SSHBridge, ServerClosingEndsTheBridgeOnceWithItsBytesPassedRaw) {
  support::LocalService server("SSH-2.0-Test\r\nbye");
  ASSERT_TRUE(server.Ok());
  support::TempHome home;
  home.Set("VONRA_SSH_ADDR", "localhost:" + std::to_string(server.Port()));
  support::LogCapture log;
  {
    Bridge bridge;
    // The canned server answers once it has read a request head.
    ASSERT_TRUE(bridge.relay_end->Write("SSH-2.0-Client\r\n\r\n"));
    EXPECT_EQ(readToEnd(*bridge.relay_end), "SSH-2.0-Test\r\nbye");
    (void)bridge.relay_end->Close();
  }
  const std::string text = log.Text();
  auto started = text.find("[agent] ssh session started\n");
  auto ended = text.find("[agent] ssh session ended\n");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(started, ended);
  EXPECT_EQ(text.find("ssh session ended", ended + 10), std::string::npos) << text;
}

// A real sshd on a loopback port, with its own host key and a key pair for
// the client, run by the test.
class RealSSHD : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    dir_ = home_.Root();
    for (const char* key : {"host_key", "user_key"}) {
      auto r = support::RunProgram("/usr/bin/ssh-keygen",
                                   {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    {
      auto probe = transport::TCPListener::Listen();
      ASSERT_TRUE(probe.has_value());
      port_ = (*probe)->Port();
    }
    std::ofstream(dir_ / "sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << (dir_ / "host_key").string()
        << "\nPidFile " << (dir_ / "sshd.pid").string() << "\nAuthorizedKeysFile "
        << (dir_ / "authorized_keys").string()
        << "\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
           "PermitRootLogin prohibit-password\n";
    sshd_ = std::make_unique<support::BackgroundProgram>(
        "/usr/sbin/sshd",
        std::vector<std::string>{"-D", "-e", "-f", (dir_ / "sshd_config").string()},
        support::ProgramOptions{}, dir_ / "sshd");
    ASSERT_TRUE(sshd_->Started()) << sshd_->StartError();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!transport::DialTCP("127.0.0.1", std::to_string(port_), 1s)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sshd did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  support::TempHome home_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<support::BackgroundProgram> sshd_;
};

// Joins one client connection to one bridge, as the relay joins an ssh
// client's stream to the agent's "ssh_request" stream.
void relayOne(transport::TCPListener& listener) {
  auto client = listener.Accept();
  if (!client) return;
  Bridge bridge;
  std::thread up([&] {
    char buf[4096];
    for (;;) {
      auto n = (*client)->Read(buf);
      if (!n || !bridge.relay_end->Write(std::string_view(buf, *n))) break;
    }
    (void)bridge.relay_end->Close();
  });
  char buf[4096];
  for (;;) {
    auto n = bridge.relay_end->Read(buf);
    if (!n || !(*client)->Write(std::string_view(buf, *n))) break;
  }
  (void)(*client)->Close();
  up.join();
}

support::ProgramOptions ssh_options() {
  support::ProgramOptions options;
  options.timeout = 30s;
  return options;
}

TEST_F(RealSSHD, SystemSSHClientRunsACommandThroughTheBridge) {
  home_.Set("VONRA_SSH_ADDR", "127.0.0.1:" + std::to_string(port_));
  auto listener = transport::TCPListener::Listen();
  ASSERT_TRUE(listener.has_value());
  std::thread relay([&] { relayOne(**listener); });

  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  support::LogCapture log;
  auto r = support::RunProgram(
      "/usr/bin/ssh",
      {"-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts").string(), "-o",
       "StrictHostKeyChecking=no", "-F", "/dev/null", "-p", std::to_string((*listener)->Port()),
       "-i", (dir_ / "user_key").string(), std::string(me->pw_name) + "@127.0.0.1", "echo", "ok"},
      ssh_options());
  relay.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_NE(log.Text().find("[agent] ssh session started\n"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("[agent] ssh session ended\n"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace vonra::agent
