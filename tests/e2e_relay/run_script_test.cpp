// scripts/run.sh, the README's first command, with the programs of this
// build (VONRA_RUN_BIN): whatever signal ends it — SIGTERM from a CI runner
// or `timeout`, SIGHUP from a closed terminal — it ends everything it
// started and removes its folder. It runs in a session of its own, so that
// whatever it leaves running is found by its session id.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_relay/local_services.h"
#include "support/background_program.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes of session `sid` that still run (zombies left out).
std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp session …; comm may hold blanks and ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// An Ollama of the test's own whose streamed answer stops after its first
// line and stays open until the client goes.
class StallingOllama {
 public:
  StallingOllama()
      : server_(
            [this](const support::SeenRequest& r, support::TestServer::Conn& c) { serve(r, c); },
            support::TestServer::Listen{.port = LocalOllama::kPort}) {}

  bool GenerateStarted() {
    for (const auto& r : server_.Requests()) {
      if (r.target == "/api/generate") return true;
    }
    return false;
  }

 private:
  void serve(const support::SeenRequest& r, support::TestServer::Conn& c) {
    const std::string json = "Content-Type: application/json\r\n";
    if (r.target == "/api/version") {
      c.Respond(200, json, R"({"version":"0.5.7"})");
    } else if (r.target == "/api/tags") {
      c.Respond(200, json, R"({"models":[{"name":"stall:latest"}]})");
    } else if (r.target == "/api/generate") {
      c.Write("HTTP/1.1 200 OK\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n" +
              Chunk(R"({"response":"first words","done":false})"
                    "\n"));
      while (!c.WaitForClose(100ms) && !server_.Stopping()) {
      }
    } else {
      c.Respond(200, "Content-Type: text/plain\r\n", "Ollama is running");
    }
  }

  support::TestServer server_;
};

TEST(RunScript, EndsEverythingItStartedWhateverSignalEndsIt) {
  struct Case {
    std::string what;
    bool stall;  // the local service holds the streamed answer open
    std::function<void(pid_t)> send;
    int status;  // run.sh's exit status
  };
  const Case cases[] = {
      {"SIGTERM while a streamed answer is held open", true, [](pid_t p) { ::kill(p, SIGTERM); },
       143},
      {"SIGHUP while a streamed answer is held open", true, [](pid_t p) { ::kill(p, SIGHUP); },
       129},
      {"SIGHUP while the agent runs", false, [](pid_t p) { ::kill(p, SIGHUP); }, 129},
      // timeout signals the script, then its whole process group.
      {"SIGTERM from timeout while the agent runs", false,
       [](pid_t p) {
         ::kill(p, SIGTERM);
         ::kill(-p, SIGTERM);
       },
       143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::TempHome home;
    std::unique_ptr<StallingOllama> ollama;
    if (c.stall) {
      try {
        ollama = std::make_unique<StallingOllama>();
      } catch (const std::exception& e) {
        GTEST_SKIP() << "port 11434 is taken on this machine: " << e.what();
      }
    }
    support::ProgramOptions options;
    options.env = {{"VONRA_RUN_BIN", VONRA_TEST_BIN_DIR}, {"TMPDIR", home.Root().string()}};
    support::BackgroundProgram script(
        "/usr/bin/setsid", {"bash", std::string(VONRA_TEST_SOURCE_DIR) + "/scripts/run.sh"},
        options, home.Root() / "run");
    ASSERT_TRUE(script.Started()) << script.StartError();
    const pid_t pid = script.Pid();
    if (c.stall) {
      ASSERT_TRUE(support::Eventually(
          [&] {
            return ollama->GenerateStarted() &&
                   script.Output().find("first words") != std::string::npos;
          },
          120s))
          << script.Output() << script.Errors();
    } else {
      ASSERT_TRUE(script.WaitForOutput("vonra up keeps running", 1, 120s))
          << script.Output() << script.Errors();
      EXPECT_NE(script.Output().find("started vonra-sample-service"), std::string::npos);
    }
    EXPECT_FALSE(sessionMembers(pid).empty());

    c.send(pid);
    const auto status = script.WaitExit(60s);
    EXPECT_EQ(status, std::optional<int>(c.status)) << script.Output() << script.Errors();
    const std::vector<pid_t> left = sessionMembers(pid);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left.front();
    for (pid_t p : left)
      ::kill(p, SIGKILL);  // what this test started, found by its session
    for (const auto& entry : fs::directory_iterator(home.Root())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("vonra-run."))
          << entry.path() << " is left";
    }
  }
}

}  // namespace
}  // namespace vonra::e2e
