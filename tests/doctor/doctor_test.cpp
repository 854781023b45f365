// The judgements of `vonra doctor` that need no peer: dates, clocks,
// versions, certificate validity, the log's last failure, and the report's
// two forms. The checks against real peers are in e2e_relay/doctor_test.cpp.
#include <gmock/gmock.h>

#include "doctor/checks.h"
#include "json/json.h"
#include "support/certs.h"

namespace vonra::doctor {
namespace {

using ::testing::HasSubstr;

TEST(HTTPDate, ReadsTheOneFormServersSendAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::time_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHTTPDate(c.text), c.want);
  }
}

TEST(Clock, FineWithinHalfAMinuteBrokenPastFiveMinutes) {
  struct Case {
    std::int64_t offset;
    Status want;
    std::string detail;
  };
  const Case cases[] = {
      {0, Status::kOK, "agrees"},
      {-30, Status::kOK, "within 30 s"},
      {31, Status::kWarn, "31 s ahead of"},
      {-300, Status::kWarn, "300 s behind"},
      {301, Status::kFail, "301 s ahead of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    CheckResult r = judgeClock(c.offset);
    EXPECT_EQ(r.status, c.want);
    EXPECT_THAT(r.detail, HasSubstr(c.detail));
    EXPECT_EQ(r.remedy.empty(), c.want == Status::kOK);
  }
}

TEST(Version, BelowTheMinimumFailsANewerOneWarns) {
  struct Case {
    std::string min, latest;
    Status want;
    std::string remedy;
  };
  const Case cases[] = {
      {"0.3.0", "0.3.3", Status::kOK, ""},
      {"", "", Status::kOK, ""},
      {"0.4.0", "0.4.0", Status::kFail, "vonra update"},
      {"", "0.3.10", Status::kWarn, "vonra update"},
      // An older published version is no reason to update.
      {"", "0.3.2", Status::kOK, ""},
      // A minimum written with a leading v reads as 0.0.0, as for the agent.
      {"v1.0.0", "", Status::kOK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min + " " + c.latest);
    ControlPlaneAnswer answer;
    answer.min_version = c.min;
    answer.latest_version = c.latest;
    answer.version_reply = true;
    CheckResult r = judgeVersion("0.3.3", answer);
    EXPECT_EQ(r.status, c.want) << r.detail;
    EXPECT_THAT(r.remedy, HasSubstr(c.remedy));
  }
  EXPECT_EQ(judgeVersion("0.3.3", {}).status, Status::kSkipped);
}

TEST(Certificate, ExpiredOrNotYetValidFailsTheLastTwoWeeksWarn) {
  using std::chrono::hours;
  struct Case {
    hours not_before, not_after;
    Status want;
    std::string detail;
  };
  const Case cases[] = {
      {-hours(1), hours(24 * 90 + 1), Status::kOK, "expires in 90 days"},
      {-hours(1), hours(24 * 13 + 1), Status::kWarn, "expires in 13 days"},
      {-hours(24 * 30), -hours(24 * 2 + 1), Status::kFail, "expired on"},
      {hours(24 * 2), hours(24 * 90), Status::kFail, "not valid before"},
  };
  auto ca = support::CA::Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto cert = ca.Issue({.not_before = c.not_before, .not_after = c.not_after, .client = true});
    auto validity = certificateValidity(cert.DER());
    ASSERT_TRUE(validity) << validity.error().Message();
    CheckResult r = judgeCertificate(*validity, std::time(nullptr));
    EXPECT_EQ(r.status, c.want);
    EXPECT_THAT(r.detail, HasSubstr(c.detail));
  }
  EXPECT_FALSE(certificateValidity("not DER"));
}

TEST(AgentLog, FindsTheLastFailureAndWhetherTheAgentCameBackAfterIt) {
  struct Case {
    std::string log;
    std::optional<std::string> line;
    bool online_since = false;
  };
  const Case cases[] = {
      {"2026/01/02 10:00:00 [transport] QUIC connected\n\u2713 Online  device=d  relay=r\n",
       std::nullopt},
      {"2026/01/02 10:00:00 connection lost: heartbeat: EOF \u2014 reconnecting in 5s\n",
       "2026/01/02 10:00:00 connection lost: heartbeat: EOF \u2014 reconnecting in 5s"},
      {"2026/01/02 10:00:00 connection lost: a \u2014 reconnecting in 5s\n"
       "\u2713 Online  device=d  relay=r\n",
       "2026/01/02 10:00:00 connection lost: a \u2014 reconnecting in 5s", true},
      {"2026/01/02 10:00:00 connection lost: a\n2026/01/02 10:00:09 [agent] ssh dial "
       "localhost:22: refused",
       "2026/01/02 10:00:09 [agent] ssh dial localhost:22: refused"},
      // A fallback is no failure.
      {"2026/01/02 10:00:00 [transport] QUIC unavailable (x) \u2014 falling back to WSS\n",
       std::nullopt},
      // What the log holds from outside is shown quoted when not printable.
      {"connection lost: \x1b[2J\n", "\"connection lost: \\x1b[2J\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    auto got = lastLogError(c.log);
    ASSERT_EQ(got.has_value(), c.line.has_value());
    if (!got) continue;
    EXPECT_EQ(got->line, *c.line);
    EXPECT_EQ(got->online_since, c.online_since);
  }
}

std::vector<CheckResult> sample() {
  return {{"configuration", Status::kOK, "device d", std::chrono::milliseconds(1), ""},
          {"relay (QUIC)", Status::kFail, "blocked", std::chrono::milliseconds(1500), "allow UDP"},
          {"ssh server", Status::kWarn, "none", std::chrono::milliseconds(2), "start one"},
          {"relay (WSS)", Status::kSkipped, "needs the credentials", {}, ""}};
}

TEST(Report, TextHasAMarkAndTimeALineAndTheRemedyIndentedUnderIt) {
  EXPECT_EQ(FormatText(sample(), true),
            "\u2713 configuration \u2014 device d (1 ms)\n"
            "\u2717 relay (QUIC) \u2014 blocked (1500 ms)\n"
            "    \u2192 allow UDP\n"
            "! ssh server \u2014 none (2 ms)\n"
            "    \u2192 start one\n"
            "- relay (WSS) \u2014 needs the credentials\n"
            "\n1 check failed, 1 warning.\n");
  const std::string ascii = FormatText(sample(), false);
  EXPECT_THAT(ascii, HasSubstr("[FAIL] relay (QUIC) - blocked (1500 ms)\n    -> allow UDP\n"));
  for (unsigned char c : ascii)
    EXPECT_LT(c, 0x80);
}

TEST(Report, JSONListsEveryCheckAndTheOverallVerdict) {
  const std::string text = FormatJSON(sample());  // Source() views point into it
  auto report = json::Parse(text);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Find("ok")->Source(), "false");
  const auto& checks = report->Find("checks")->Items();
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[1].Find("status")->Text(), "fail");
  EXPECT_EQ(checks[1].Find("durationMs")->Source(), "1500");
  EXPECT_EQ(checks[1].Find("remedy")->Text(), "allow UDP");
  EXPECT_EQ(checks[3].Find("status")->Text(), "skipped");

  auto passing = sample();
  passing.erase(passing.begin() + 1);
  EXPECT_TRUE(Passed(passing));
  const std::string passing_text = FormatJSON(passing);
  EXPECT_EQ(json::Parse(passing_text)->Find("ok")->Source(), "true");
}

}  // namespace
}  // namespace vonra::doctor
