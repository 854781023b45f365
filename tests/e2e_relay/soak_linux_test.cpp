// A short soak: rounds of requests of every kind through the relay (small,
// streamed, 10 MiB), each round ending with the relay dropping the agent's
// connection, on each transport. What the agent holds — resident memory,
// threads, open descriptors — must come back to what it held after the
// first round: a descriptor, a thread or a buffer kept per request or per
// connection would show here. The long run is bench/soak (its figures are
// in docs/PERFORMANCE.md).
#include <gmock/gmock.h>

#include <string>

#include "e2e_relay/local_services.h"
#include "e2e_relay/relay_fixture.h"
#include "support/poll.h"
#include "support/process_sample.h"

namespace vonra::e2e {
namespace {

using namespace std::chrono_literals;

class Soak : public RelayE2E, public ::testing::WithParamInterface<Via> {
 protected:
  void SetUp() override {
    RelayE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ollama_ = std::make_unique<LocalOllama>();
    if (!ollama_->Ok()) {
      GTEST_SKIP() << "Ollama's port " << LocalOllama::kPort
                   << " is taken on this machine: " << ollama_->Error();
    }
    GoOnline(GetParam());
  }

  // Small answers, streamed ones and 10 MiB downloads, one after the
  // other; then the relay drops the connection and the agent comes back on
  // the same transport.
  void Round() {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      if (i % 10 == 9) {
        auto big = Front("GET", FrontURL("ollama", "/big?" + std::to_string(10 << 20)));
        EXPECT_EQ(big.status, 200);
        EXPECT_EQ(big.body.size(), std::size_t{10} << 20);
      } else if (i % 4 == 1) {
        auto streamed = Front("POST", FrontURL("ollama", "/api/generate"),
                              R"({"model":"llama3","prompt":"one two three"})");
        EXPECT_EQ(streamed.status, 200);
        EXPECT_THAT(streamed.body, ::testing::HasSubstr(R"("done":true)"));
      } else {
        EXPECT_EQ(Front("GET", FrontURL("ollama", "/api/tags")).status, 200);
      }
    }
    const int online = Count(agent_->Output(), OnlineLine());
    Admin("POST", "/admin/drop?device=" + device_id_);
    ASSERT_TRUE(agent_->WaitForOutput(OnlineLine(), online + 1, 30s)) << agent_->Errors();
    ASSERT_TRUE(support::Eventually([&] {
      return Field(RelaySession(), {"transport"}) == (GetParam() == Via::kQUIC ? "quic" : "wss");
    })) << RelaySession();
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  std::unique_ptr<LocalOllama> ollama_;
};

TEST_P(Soak, WhatTheAgentHoldsStaysFlatOverRequestsAndReconnections) {
  // The first round brings the agent to its working size: pools filled,
  // buffers grown, the client's connections to the service made.
  Round();
  auto base = support::SampleProcess(agent_->Pid());
  ASSERT_TRUE(base);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Round();
    if (HasFatalFailure()) return;
  }
  // Stream tasks of a dropped connection end on their own, a little after
  // it: wait for them, not for a number of seconds.
  std::optional<support::ProcessSample> now;
  const bool settled = support::Eventually([&] {
    now = support::SampleProcess(agent_->Pid());
    return now && now->fds <= base->fds && now->threads <= base->threads;
  });
  ASSERT_TRUE(now);
  EXPECT_TRUE(settled) << "after the first round: " << base->fds << " descriptors, "
                       << base->threads << " threads; at the end: " << now->fds << ", "
                       << now->threads;
  // Memory moves with the allocator's arenas; a buffer kept per round
  // (10 MiB answers pass) would add far more than this over five rounds.
  EXPECT_LE(now->rss_kib, base->rss_kib + std::max<std::uint64_t>(base->rss_kib / 4, 8 << 10))
      << "resident KiB after the first round " << base->rss_kib << ", at the end " << now->rss_kib;
}

INSTANTIATE_TEST_SUITE_P(Transports, Soak, ::testing::Values(Via::kQUIC, Via::kWSS), ViaName);

}  // namespace
}  // namespace vonra::e2e
