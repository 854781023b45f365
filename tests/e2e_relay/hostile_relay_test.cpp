// The agent against a relay that misbehaves, end to end: the built `vonra up`
// online at the devstack relay, whose controls open streams by the thousand
// or drop the connection while a local service has not answered. The agent
// must stay online, bounded, and let go of what an old connection held.
#include <dirent.h>
#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <thread>

#include "e2e_relay/local_services.h"
#include "e2e_relay/relay_fixture.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

// Entries of a /proc folder of the process: its threads ("task") or its
// open descriptors ("fd").
int countEntries(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// The agent's bound on tasks reading first frames per connection (32
// handed the accepting on, and the accepting one).
constexpr int kFirstFrameTasks = 33;

class HostileRelay : public RelayE2E {};
class DroppedWhileWaiting : public RelayE2E, public ::testing::WithParamInterface<Via> {};

TEST_F(HostileRelay, TwoThousandIdleStreamsOverTheWebSocketLeaveTheAgentOnlineAndBounded) {
  LocalOllama ollama;
  if (!ollama.Ok()) GTEST_SKIP() << "Ollama's port is taken on this machine: " << ollama.Error();
  GoOnline(Via::kWSS);
  const std::string registered = Field(RelaySession(), {"registeredAt"});
  const pid_t pid = agent_->Pid();

  // The agent waits for the first frame of a bounded number of streams at
  // once; then it stops accepting, and yamux's backlog holds the relay
  // back as QUIC's stream credit would.
  const std::string opened = Admin("POST", "/admin/idle-streams?device=" + device_id_ + "&n=2000");
  EXPECT_GE(std::stoi(Field(opened, {"opened"})), kFirstFrameTasks) << opened;
  // A task per stream read, and a few of the agent's own: never one per
  // stream opened.
  const int threads = countEntries(pid, "task");
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, kFirstFrameTasks + 32);

  // Still the same session, still answering heartbeats.
  const std::string beats = Field(RelaySession(), {"heartbeats"});
  EXPECT_TRUE(support::Eventually([&] { return Field(RelaySession(), {"heartbeats"}) != beats; }))
      << RelaySession();
  EXPECT_EQ(Field(RelaySession(), {"registeredAt"}), registered);

  // Once the relay lets its idle streams go, requests are served again.
  Admin("POST", "/admin/idle-streams?device=" + device_id_ + "&n=0");
  FrontAnswer answer;
  EXPECT_TRUE(support::Eventually([&] {
    answer = Front("GET", FrontURL("ollama", "/api/tags"));
    return answer.status == 200;
  })) << answer.status
      << " " << answer.body;
  EXPECT_THAT(answer.body, HasSubstr("models"));
  EXPECT_EQ(Field(RelaySession(), {"registeredAt"}), registered);
}

TEST_P(DroppedWhileWaiting, TheOldConnectionsLocalRequestIsCancelled) {
  // A local service that takes requests and never answers them.
  std::atomic<int> waiting = 0;
  std::atomic<int> let_go = 0;
  std::unique_ptr<TestServer> silent;
  try {
    silent = std::make_unique<TestServer>(
        [&](const SeenRequest& r, TestServer::Conn& c) {
          if (r.target != "/x") {  // the agent's own probes
            c.Respond(404, "", "");
            return;
          }
          ++waiting;
          if (c.WaitForClose(std::chrono::seconds(60))) ++let_go;
        },
        TestServer::Listen{.address = "127.0.0.1", .port = LocalOllama::kPort});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "Ollama's port is taken on this machine: " << e.what();
  }
  GoOnline(GetParam());
  const pid_t pid = agent_->Pid();
  // The agent at rest on a connection, after one request served (its client
  // keeps a connection cache): what it holds when nothing is asked. Counted
  // as soon as the answer is in: what the request held then is still
  // counted or already let go, so the counts can only be higher than at
  // rest, never lower.
  ASSERT_TRUE(support::Eventually(
      [&] { return agent_->Errors().find("[scanner] reported") != std::string::npos; }));
  EXPECT_EQ(Front("GET", FrontURL("ollama", "/warm")).status, 404);
  const int threads_at_rest = countEntries(pid, "task");
  const int fds_at_rest = countEntries(pid, "fd");

  std::thread user([&] {
    (void)http::Client({.timeout = 60s}).Do(*http::NewRequest("GET", FrontURL("ollama", "/x")));
  });
  ASSERT_TRUE(support::Eventually([&] { return waiting == 1; }));
  Admin("POST", "/admin/drop?device=" + device_id_);
  ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), 2, 30s)) << agent_->Errors();

  // The request the old connection carried is given up: the service sees
  // the agent hang up, and the agent holds what a connection at rest holds.
  EXPECT_TRUE(support::Eventually([&] { return let_go == 1; })) << agent_->Errors();
  EXPECT_TRUE(support::Eventually([&] {
    return countEntries(pid, "task") <= threads_at_rest && countEntries(pid, "fd") <= fds_at_rest;
  })) << "threads "
      << countEntries(pid, "task") << " (at rest " << threads_at_rest << "), fds "
      << countEntries(pid, "fd") << " (at rest " << fds_at_rest << ")";
  user.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, DroppedWhileWaiting, ::testing::Values(Via::kQUIC, Via::kWSS),
                         ViaName);

}  // namespace
}  // namespace vonra::e2e
