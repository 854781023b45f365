/*
 * Tests the startup version check. readVersion parses up to three integer components, semverLt
 * compares them as numbers, and checkVersionAtStartup fetches /v1/agent/version from the
 * configured control URL. ControlPlane starts a test server that answers every request with one
 * canned status and body, and asserts that the request is a GET of that path. Each case checks
 * whether the check returns an error instead of letting the agent go on, and what it logs.
 */
#include "agent/version_check.h"

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "support/http_test_server.h"
#include "support/output_capture.h"

namespace vonra::agent {
namespace {

TEST(VersionCheck, ReadsVersionsAsScanfDoes) {
  struct Case {
    std::string text;
    std::array<int64_t, 3> want;
  };
  // Each component is a signed integer after optional blanks; parsing stops at the first failure
  // and leaves the rest zero, so "v1.0.0" gives 0.0.0, "1..3" stops after 1, and a component too
  // large for int64 becomes 0 along with every component after it.
  const Case cases[] = {
      {"0.3.3", {0, 3, 3}},
      {"1.2", {1, 2, 0}},
      {"1", {1, 0, 0}},
      {"0.3.3-beta", {0, 3, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"v1.0.0", {0, 0, 0}},
      {" 1. 2. 3", {1, 2, 3}},
      {"+1.-2.3", {1, -2, 3}},
      {"1..3", {1, 0, 0}},
      {"99999999999999999999.1.1", {0, 0, 0}},
      {"1.99999999999999999999.1", {1, 0, 0}},
      {"9223372036854775807.-9223372036854775808", {9223372036854775807, INT64_MIN, 0}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readVersion(c.text), c.want);
  }
}

TEST(VersionCheck, ComparesComponentsAsNumbers) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Since "v1.0.0" reads as 0.0.0 it is never newer, a "-rc1" suffix is ignored, and 0.3.3 <
  // 0.3.10 shows numeric rather than text order.
  const Case cases[] = {
      {"0.3.3", "0.3.10", true},  {"0.3.3", "0.3.3", false}, {"0.3.3", "0.3.3-rc1", false},
      {"0.3.3", "v1.0.0", false}, {"0.3.3", "1", true},      {"0.4.0", "0.3.9", false},
      {"0.3.3", "0.4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(semverLt(c.a, c.b), c.less);
  }
}

// A control plane that answers every request with `status` and `body`.
struct ControlPlane {
  ControlPlane(int status, std::string body)
      : server([status, body](const support::SeenRequest& req, support::TestServer::Conn& c) {
          EXPECT_EQ(req.method, "GET");
          EXPECT_EQ(req.target, "/v1/agent/version");
          c.Respond(status, "Content-Type: application/json\r\n", body);
        }) {}
  config::Config Config() const {
    config::Config cfg;
    cfg.ControlURL = server.URL("");
    return cfg;
  }
  support::TestServer server;
};

TEST(VersionCheck, ActsOnTheControlPlanesAnswer) {
  const std::string upgrade_line =
      fmt::format("[upgrade] version 9.0.0 available (running {}) \u2014 run: curl {} | sh\n",
                  build::kVersion, build::kInstallScriptURL);
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: the agent goes on
    std::string logged;
  };
  // An older latestVersion is still announced, a minVersion starting with v reads as 0.0.0 and
  // never blocks, and the keys count under a 503 too; a body without string values for the keys is
  // ignored without any log line.
  const Case cases[] = {
      {"same version", 200,
       fmt::format(R"({{"latestVersion":"{}","minVersion":"0.1.0"}})", build::kVersion), "", ""},
      {"newer release", 200, R"({"latestVersion":"9.0.0","minVersion":""})", "", upgrade_line},
      {"older release is announced too", 200, R"({"latestVersion":"0.3.2"})", "",
       "[upgrade] version 0.3.2 available"},
      {"keys in any case, trailing text", 200, R"({"LATESTVERSION":"9.0.0"} and more)", "",
       upgrade_line},
      {"below the minimum", 200, R"({"latestVersion":"9.0.0","minVersion":"1.0.0"})",
       fmt::format("agent {} is below the minimum required version 1.0.0 \u2014 reinstall: "
                   "curl {} | sh",
                   build::kVersion, build::kInstallScriptURL),
       ""},
      {"minimum with a v never stops", 200, R"({"minVersion":"v9.0.0"})", "", ""},
      {"error status with the keys counts", 503, R"({"minVersion":"1.0.0"})",
       fmt::format("agent {} is below the minimum required version 1.0.0", build::kVersion), ""},
      {"html error page", 404, "<html>not found</html>", "", ""},
      {"wrong type", 200, R"({"latestVersion":3})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPlane cp(c.status, c.body);
    support::LogCapture log;
    auto r = checkVersionAtStartup(cp.Config());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
}

TEST(VersionCheck, UnreachableControlPlaneIsOnlyLogged) {
  std::string url;
  {
    // The server is destroyed at the end of the block, so its URL names a closed port and the
    // fetch fails; the failure is only logged.
    support::TestServer gone([](const support::SeenRequest&, support::TestServer::Conn&) {});
    url = gone.URL("");
  }
  support::LogCapture log;
  config::Config cfg;
  cfg.ControlURL = url;
  auto r = checkVersionAtStartup(cfg);
  EXPECT_TRUE(r);
  EXPECT_NE(
      log.Text().find("[upgrade] version check skipped: Get \"" + url + "/v1/agent/version\""),
      std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace vonra::agent
