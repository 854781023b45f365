// Local service discovery end to end: the built `vonra up` probes real
// listeners on this machine when it comes online, reports what answers to the
// devstack relay, and scans again on a batch command.
#include <gmock/gmock.h>

#include "e2e_relay/local_services.h"
#include "e2e_relay/relay_fixture.h"
#include "support/free_port.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

// Whatever is asked, "not found": another program on a service's port.
void notFound(const SeenRequest&, TestServer::Conn& c) {
  c.Respond(404, "Content-Type: text/plain\r\n", "404: Not Found");
}

class Discovery : public RelayE2E {
 protected:
  void SetUp() override {
    RelayE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    closed_ = std::to_string(support::FreePort());
  }

  // VONRA_SERVICES that moves the built-in services not in `keep` to a port
  // where nothing listens, so that the scan sees only what the test starts
  // whatever else runs on this machine; `extra` is appended.
  std::string Isolated(std::initializer_list<std::string_view> keep, const std::string& extra) {
    std::string value;
    for (const char* name :
         {"comfyui", "jupyter", "lmstudio", "ollama", "open-webui", "workspace"}) {
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
        value += std::string(name) + ":" + closed_ + ",";
      }
    }
    return value + extra;
  }

  std::string closed_;
};

TEST_F(Discovery, ReportsWhatAnswersAndScansAgainOnRequest) {
  LocalOllama ollama;
  if (!ollama.Ok()) GTEST_SKIP() << "port 11434 is taken on this machine: " << ollama.Error();
  std::unique_ptr<TestServer> impostor;
  try {
    impostor = std::make_unique<TestServer>(notFound, TestServer::Listen{.port = 8888});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 8888 is taken on this machine: " << e.what();
  }
  std::unique_ptr<TestServer> workspace;  // on the IPv6 loopback only
  try {
    workspace = std::make_unique<TestServer>(notFound, TestServer::Listen{.address = "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback on this machine: " << e.what();
  }
  const std::string v6 = std::to_string(workspace->Port());
  const std::uint16_t later = support::FreePort();  // vllm starts after the report
  agent_env_["VONRA_SERVICES"] =
      Isolated({"ollama", "jupyter"}, "workspace:" + v6 + ",vllm:" + std::to_string(later));
  GoOnline();

  ASSERT_TRUE(agent_->WaitForErrors("[scanner] reported 2 service(s) via relay (ok=true)\n"))
      << agent_->Errors();
  const std::string log = agent_->Errors();
  EXPECT_THAT(log, HasSubstr("[scanner] port 8888 is in use but does not answer as jupyter "
                             "\u2014 skipping\n"));
  EXPECT_THAT(log, HasSubstr("[scanner] detected: [ollama workspace]\n"));
  const std::string reported =
      R"([{"name":"ollama","port":11434},{"name":"workspace","port":)" + v6 + "}]";
  EXPECT_EQ(Field(RelaySession(), {"services"}), reported);

  // A service that starts later is found by a scan on request, which the
  // relay's record of the report does not follow.
  TestServer vllm(notFound, TestServer::Listen{.port = later});
  auto [status, reply] = Batch(R"({"operation":"service-scan"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, R"({"operation":"service-scan","status":"success","message":"scan complete",)"
                   R"("data":[{"name":"ollama","port":11434},{"name":"workspace","port":)" +
                       v6 + R"(},{"name":"vllm","port":)" + std::to_string(later) + "}]}");
  EXPECT_EQ(Field(RelaySession(), {"services"}), reported);

  // A name that only VONRA_SERVICES gives is found, but not proxied.
  auto proxied = Front("GET", FrontURL("vllm", "/v1/models"));
  EXPECT_EQ(proxied.status, 502);
  EXPECT_EQ(proxied.body, "unknown service: vllm\n");
  EXPECT_TRUE(vllm.Requests().empty());
}

TEST_F(Discovery, AnOllamaOnTheIPv6LoopbackOnlyIsReachedButNotReported) {
  // The port probe tries ::1 as well, the identity probe only 127.0.0.1;
  // the proxy asks localhost, which has both.
  LocalOllama ollama("::1");
  if (!ollama.Ok()) GTEST_SKIP() << "cannot listen on [::1]:11434: " << ollama.Error();
  try {
    TestServer v4(notFound, TestServer::Listen{.port = LocalOllama::kPort});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 11434 of 127.0.0.1 is taken on this machine: " << e.what();
  }
  agent_env_["VONRA_SERVICES"] = Isolated({"ollama"}, "");
  GoOnline();

  ASSERT_TRUE(agent_->WaitForErrors("[scanner] reported 0 service(s) via relay (ok=true)\n"))
      << agent_->Errors();
  const std::string log = agent_->Errors();
  EXPECT_THAT(log, HasSubstr("[scanner] port 11434 is in use but does not answer as ollama "
                             "\u2014 skipping\n"));
  EXPECT_THAT(log, HasSubstr("[scanner] detected: []\n"));

  auto tags = Front("GET", FrontURL("ollama", "/api/tags"));
  EXPECT_EQ(tags.status, 200);
  EXPECT_THAT(tags.body, HasSubstr("llama3:8b"));
}

}  // namespace
}  // namespace vonra::e2e
