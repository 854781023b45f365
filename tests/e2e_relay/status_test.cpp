// `vonra status` against the built `vonra up`: what the agent says about
// itself through its local endpoint while requests pass through it, and
// what the command says when no agent runs.
#include <gmock/gmock.h>

#include "e2e_relay/local_services.h"
#include "e2e_relay/relay_fixture.h"
#include "support/poll.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AgentStatus : public RelayE2E {
 protected:
  support::ProgramResult Status(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "status");
    return RunVonra(args, Options(20s));
  }
  // One value of `vonra status --json`, as text.
  std::string StatusField(std::initializer_list<std::string_view> keys) {
    auto result = Status({"--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Field(result.out, keys);
  }
};

TEST_F(AgentStatus, WithoutAnAgentSaysSoOnOneLineAndFails) {
  for (const char* flag : {"", "--json"}) {
    SCOPED_TRACE(flag);
    auto result = Status(*flag ? std::vector<std::string>{flag} : std::vector<std::string>{});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "No agent is running for this user \u2014 start it with: vonra service start\n");
  }
}

TEST_F(AgentStatus, TellsTheRunningAgentsStateAndWhatWentThroughIt) {
  LocalOllama ollama;
  if (!ollama.Ok()) GTEST_SKIP() << "Ollama's port is taken: " << ollama.Error();
  GoOnline(Via::kQUIC);
  ASSERT_TRUE(support::Eventually([&] { return StatusField({"services"}) == R"(["ollama"])"; }))
      << Status({"--json"}).out;

  const std::string prompt = R"({"model":"llama3","prompt":"one two three four"})";
  auto answer = Front("POST", FrontURL("ollama", "/api/generate"), prompt);
  ASSERT_EQ(answer.status, 200);

  auto json = Status({"--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(Field(json.out, {"state"}), "connected");
  EXPECT_EQ(Field(json.out, {"transport"}), "quic");
  EXPECT_EQ(Field(json.out, {"relay"}), relay_);
  EXPECT_EQ(Field(json.out, {"device"}), device_id_);
  EXPECT_EQ(Field(json.out, {"lastError"}), "");
  EXPECT_EQ(Field(json.out, {"connection", "connects"}), "1");
  EXPECT_EQ(Field(json.out, {"connection", "streams", "httpRequest"}), "1");
  EXPECT_EQ(Field(json.out, {"connection", "requestsInFlight"}), "0");
  // The head frame, then the body, went out; the envelope came before the
  // stream was counted, the request's body after.
  EXPECT_GE(std::stoll(Field(json.out, {"connection", "bytesOut"})),
            static_cast<long long>(answer.body.size()));
  EXPECT_EQ(Field(json.out, {"connection", "bytesIn"}), std::to_string(prompt.size()));
  EXPECT_EQ(Field(json.out, {"http", "firstByte", "count"}), "1");
  EXPECT_EQ(Field(json.out, {"http", "total", "count"}), "1");
  EXPECT_NE(Field(json.out, {"process", "pid"}), "0");
  EXPECT_GT(std::stoll(Field(json.out, {"process", "threads"})), 1);

  // The relay's side of the same traffic, as `ctl status` shows it.
  const std::string session = RelaySession();
  EXPECT_EQ(Field(session, {"requests"}), "1") << session;
  EXPECT_GE(std::stoll(Field(session, {"streams"})), 1) << session;
  EXPECT_GE(std::stoll(Field(session, {"bytesFromAgent"})),
            static_cast<long long>(answer.body.size()))
      << session;
  EXPECT_GT(std::stoll(Field(session, {"bytesToAgent"})),
            static_cast<long long>(prompt.size()))  // the envelope, then the body
      << session;

  auto human = Status();
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_THAT(human.out, StartsWith("Online via QUIC to " + relay_ + " since "));
  EXPECT_THAT(human.out, HasSubstr(" \u2014 sharing ollama \u2014 1 request, "));
  EXPECT_THAT(human.out, HasSubstr(" out, last error none\n"));

  // A second agent is refused by the lock before it touches the first one's
  // endpoint, which goes on answering.
  auto second = RunVonra({"up"}, Options(10s));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(StatusField({"state"}), "connected");
}

TEST_F(AgentStatus, RemembersWhyTheConnectionWasLost) {
  GoOnline(Via::kQUIC);
  Admin("POST", "/admin/drop?device=" + device_id_);
  ASSERT_TRUE(support::Eventually([&] {
    return StatusField({"connection", "connects"}) == "2" && StatusField({"state"}) == "connected";
  })) << Status({"--json"}).out;
  auto json = Status({"--json"});
  EXPECT_EQ(Field(json.out, {"connection", "reconnects"}), "1");
  EXPECT_NE(Field(json.out, {"connection", "lastReconnects"}), "[]");
  auto human = Status();
  EXPECT_THAT(human.out, HasSubstr(", last error at "));
}

}  // namespace
}  // namespace vonra::e2e
