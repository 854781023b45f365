/*
 * Tests handleSSHRequest, which joins a stream to a TCP connection at an ssh address and logs how
 * that connection goes. Bridge runs the handler on its own thread over a pipe and closes the
 * agent's end when the handler returns, so reading the relay end to its end shows everything the
 * handler passed on. Captured log text is checked for the dial error, and for the started and
 * ended lines appearing once each and in order. RealSSHD adds an end-to-end case: the system ssh
 * client reaches a local sshd through relayOne and the bridge.
 */
#include "agent/ssh_bridge.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/free_port.h"
#include "support/local_service.h"
#include "support/output_capture.h"
#include "support/run_program.h"
#include "support/sshd.h"
#include "support/temp_home.h"
#include "transport/pipe.h"
#include "transport/tcp.h"

namespace vonra::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stops at the first empty result from Read, which covers both end of stream and a failed read, so
// a stream closed at once yields an empty string.
std::string readToEnd(transport::Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

// Runs the bridge to `address` the way the dispatcher does (the stream
// closed once the handler returns) and gives the relay's end of the stream.
struct Bridge {
  explicit Bridge(std::string address) {
    auto [agent, relay] = transport::MakePipe();
    relay_end = relay;
    // The agent's Close after the handler returns is what lets readToEnd on the relay end finish.
    task = std::thread([agent = agent, address = std::move(address)] {
      handleSSHRequest(agent, address);
      (void)agent->Close();
    });
  }
  ~Bridge() { task.join(); }
  std::shared_ptr<transport::PipeEnd> relay_end;
  std::thread task;
};

TEST(SSHBridge, UnreachableServerIsLoggedAndTheStreamEndsEmpty) {
  // Nothing listens on the free port, so the connect is refused; the second address has no port
  // and fails before any connect is tried.
  const std::string closed = "127.0.0.1:" + std::to_string(support::FreePort());
  struct Case {
    std::string address;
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
    support::LogCapture log;
    {
      Bridge bridge(c.address);
      EXPECT_EQ(readToEnd(*bridge.relay_end), "");
    }
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("ssh session started"), std::string::npos);
  }
}

TEST(SSHBridge, ServerClosingEndsTheBridgeOnceWithItsBytesPassedRaw) {
  support::LocalService server("SSH-2.0-Test\r\nbye");
  ASSERT_TRUE(server.Ok());
  support::LogCapture log;
  {
    Bridge bridge("localhost:" + std::to_string(server.Port()));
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
  // The search resumes past the first ended line, so a second one, logged if the session were torn
  // down twice, fails the test.
  EXPECT_EQ(text.find("ssh session ended", ended + 10), std::string::npos) << text;
}

// A real sshd on a loopback port (support::SSHD), reached through the
// bridge with the system's own ssh client.
class RealSSHD : public ::testing::Test {
 protected:
  static constexpr const char* kClient = "/usr/bin/ssh";

  void SetUp() override {
    if (!fs::exists(kClient)) GTEST_SKIP() << kClient << " is not installed";
    sshd_ = std::make_unique<support::SSHD>(home_.Root() / "sshd");
    if (!sshd_->Unavailable().empty()) GTEST_SKIP() << sshd_->Unavailable();
    ASSERT_TRUE(sshd_->Running()) << sshd_->Problem();
  }

  support::TempHome home_;
  std::unique_ptr<support::SSHD> sshd_;
};

// Joins one client connection to one bridge, as the relay joins an ssh
// client's stream to the agent's "ssh_request" stream.
void relayOne(transport::TCPListener& listener, const std::string& ssh_address) {
  auto client = listener.Accept();
  if (!client) return;
  Bridge bridge(ssh_address);
  // Client bytes flow to the bridge on this thread while the calling thread copies the other way;
  // closing the relay end when the client stops lets the handler see end of input.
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

TEST_F(RealSSHD, SystemSSHClientRunsACommandThroughTheBridge) {
  auto listener = transport::TCPListener::Listen();
  ASSERT_TRUE(listener.has_value());
  std::thread relay([&] { relayOne(**listener, sshd_->Address()); });

  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  support::LogCapture log;
  // BatchMode keeps ssh from prompting, the temporary known_hosts with StrictHostKeyChecking=no
  // accepts the new host key, and -F /dev/null ignores any user config; the login uses the current
  // user and the sshd's client key.
  auto r = support::RunProgram(
      kClient,
      {"-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + (home_.Root() / "known_hosts").string(),
       "-o", "StrictHostKeyChecking=no", "-F", "/dev/null", "-p",
       std::to_string((*listener)->Port()), "-i", sshd_->ClientKey().string(),
       std::string(me->pw_name) + "@127.0.0.1", "echo", "ok"},
      {});
  // Joining first means the bridge has ended and logged before the log is read.
  relay.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_NE(log.Text().find("[agent] ssh session started\n"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("[agent] ssh session ended\n"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace vonra::agent
