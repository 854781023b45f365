#include "agent/session.h"

#include <gtest/gtest.h>

#include "agent/pipe_relay.h"
#include "base/build_settings.h"
#include "platform/machine.h"
#include "support/output_capture.h"
#include "wire/messages.h"

namespace vonra::agent {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

config::Config TestConfig() {
  config::Config cfg;
  cfg.DeviceID = "dev-1";
  cfg.RelayURL = "relay.test:7443";
  return cfg;
}

// A relay handler that reads the envelope, keeps it, and answers `reply`
// (a raw frame body; empty: no answer at all).
testing::PipeRelay::Handler Answer(std::string reply, std::vector<std::string>* seen = nullptr,
                                   std::mutex* mu = nullptr) {
  return [reply, seen, mu](transport::PipeEnd& s) {
    auto body = wire::ReadFrame(s);
    if (!body) return;
    if (seen != nullptr) {
      std::lock_guard lock(*mu);
      seen->push_back(*body);
    }
    if (!reply.empty()) (void)wire::WriteFrame(s, reply);
  };
}

TEST(Register, SendsPayloadAndTakesTheRelaysPeriod) {
  struct Case {
    std::string reply;
    std::string token;
    int64_t interval;
  };
  const Case cases[] = {
      {R"({"sessionToken":"tok","heartbeatIntervalS":60})", "tok", 60},
      {R"({"sessionToken":"tok"})", "tok", 30},
      {R"({"heartbeatIntervalS":0})", "", 30},
      {R"({"heartbeatIntervalS":-7})", "", 30},
      {R"({"heartbeatIntervalS":99999999999999})", "", 9'223'372'036},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> seen;
    std::mutex mu;
    testing::PipeRelay conn(Answer(c.reply, &seen, &mu));
    auto reg = registerDevice(Context::Background(), conn, TestConfig(), "host<1>");
    ASSERT_TRUE(reg) << reg.error().Message();
    EXPECT_EQ(reg->session_token, c.token);
    EXPECT_EQ(reg->interval_s, c.interval);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], fmt::format(R"({{"payload":{{"agentVersion":"{}","arch":"{}",)"
                                   R"("deviceId":"dev-1","hostname":"host\u003c1\u003e",)"
                                   R"("os":"{}","relayRegion":"local"}},"type":"register"}})",
                                   build::kVersion, platform::kArch, platform::kOS));
  }
}

TEST(Register, FailsWhenTheRelayEndsTheStreamOrAnswersBadly) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {R"({"heartbeatIntervalS":"60"})",
       "json: cannot unmarshal string into Go struct field RegisterResponse.heartbeatIntervalS of "
       "type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::PipeRelay conn(Answer(c.reply));
    auto reg = registerDevice(Context::Background(), conn, TestConfig(), "h");
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Message(), c.error);
  }
}

TEST(Heartbeat, ActsOnTheRelaysVerdict) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
    bool upgrade_line;
  };
  const Case cases[] = {
      {R"({"ok":true})", "", false},
      {R"({"ok":true,"updateAvailable":true})", "", true},
      {R"({"ok":false,"reconnectHint":"session expired","forceUpgrade":true})",
       "relay rejected heartbeat \u2014 reconnect hint: session expired", false},
      {R"({"ok":false})", "relay rejected heartbeat \u2014 reconnect hint: ", false},
      // A hint that could break a log line is quoted.
      {R"({"ok":false,"reconnectHint":"bye\r\n2026/01/01 00:00:00 forged"})",
       R"(relay rejected heartbeat )"
       "\u2014"
       R"( reconnect hint: "bye\r\n2026/01/01 00:00:00 forged")",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> seen;
    std::mutex mu;
    testing::PipeRelay conn(Answer(c.reply, &seen, &mu));
    support::LogCapture log;
    auto r = sendHeartbeat(conn, "dev-1", "tok");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(log.Text().find("[upgrade] new agent version available \u2014 run: curl ") !=
                  std::string::npos,
              c.upgrade_line)
        << log.Text();
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    wire::Envelope env;
    ASSERT_TRUE(json::Unmarshal(seen[0], env));
    EXPECT_EQ(env.Type, "heartbeat");
    auto payload = json::Parse(env.Payload);
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->Members().size(), 3u);
    EXPECT_EQ(payload->Members()[0].key, "deviceId");
    EXPECT_EQ(payload->Members()[1].key, "sessionToken");
    EXPECT_EQ(payload->Find("sessionToken")->Text(), "tok");
    // Whole milliseconds, written as an integer.
    const json::Value* ts = payload->Find("timestampMs");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->kind(), json::Value::Kind::kNumber);
    EXPECT_EQ(ts->Text().find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(Heartbeat, ForcedUpgradeStopsTheAgentWithoutTheUpgradeLine) {
  testing::PipeRelay conn(Answer(R"({"ok":true,"forceUpgrade":true,"updateAvailable":true})"));
  support::LogCapture log;
  auto r = sendHeartbeat(conn, "dev-1", "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kForcedUpgrade));
  EXPECT_EQ(log.Text().find("[upgrade]"), std::string::npos) << log.Text();
  // What the program then tells the user.
  EXPECT_EQ(ForcedUpgradeNotice(), std::string("\nFATAL: agent ") + build::kVersion +
                                       " is below the minimum required version.\nRun: curl " +
                                       build::kInstallScriptURL + " | sh\n\n");
}

TEST(HeartbeatLoop, BeatsUntilTheRelayRejectsAndLogsEachBeat) {
  std::atomic<int> beats{0};
  testing::PipeRelay conn([&](transport::PipeEnd& s) {
    if (!wire::ReadFrame(s)) return;
    (void)wire::WriteFrame(s,
                           ++beats < 3 ? R"({"ok":true})" : R"({"ok":false,"reconnectHint":"x"})");
  });
  support::LogCapture log;
  Error e = heartbeatLoop(conn, "dev-1", "tok", milliseconds(20));
  EXPECT_EQ(e.Message(), "heartbeat: relay rejected heartbeat \u2014 reconnect hint: x");
  EXPECT_EQ(beats, 3);
  const std::string text = log.Text();
  EXPECT_NE(text.find("heartbeat every 20ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find("heartbeat ok  device=dev-1\n"), std::string::npos) << text;
}

TEST(HeartbeatLoop, EndsWhenTheConnectionDoes) {
  testing::PipeRelay conn(Answer(R"({"ok":true})"));
  std::thread closer([&] {
    conn.Done().WaitFor(milliseconds(50));
    (void)conn.Close();
  });
  Error e = heartbeatLoop(conn, "dev-1", "tok", std::chrono::hours(1));
  closer.join();
  EXPECT_EQ(e.Message(), "connection closed");
  EXPECT_EQ(conn.Opened(), 0);  // the first beat is a whole period away
}

TEST(HeartbeatTimer, HoldsAtMostOnePendingTick) {
  const Clock::time_point t0{};
  const auto p = std::chrono::seconds(30);
  struct Case {
    std::string name;
    Clock::duration taken;  // when the last tick was taken, after t0
    Clock::duration next;   // when the next one is due, after t0
  };
  const Case cases[] = {
      {"on time", p, 2 * p},
      {"a little late", p + milliseconds(5), 2 * p},
      // A heartbeat that outlasted the period: the tick that fell due
      // meanwhile is delivered (it is already due), the ones after it are
      // dropped, and the grid stays anchored at the start.
      {"after a slow beat", 2 * p + std::chrono::seconds(1), 3 * p},
      {"after a very slow beat", 5 * p + std::chrono::seconds(29), 6 * p},
      {"exactly on the grid", 3 * p, 4 * p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextTick(t0, p, t0 + c.taken), t0 + c.next);
  }
}

}  // namespace
}  // namespace vonra::agent
