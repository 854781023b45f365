/*
 * Tests resolveDevice, which looks up a typed device in the control plane's list and returns the
 * ID of the first entry whose ID, slug or name equals it. A match whose status is not exactly
 * "online" ends with an error naming that status. If no usable list can be had, the argument comes
 * back as typed for the relay to judge. The fixture runs an HTTPS server that answers with a
 * status and body the test sets, and it records requests so the header and query tests can inspect
 * them.
 */
#include "sshclient/resolve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/certs.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

namespace vonra::sshclient {
namespace {

using support::SeenRequest;
using support::TestServer;

// Two devices share a name and an ID on purpose: the list's order decides.
constexpr std::string_view kList = R"({"devices":[
  {"id":"dev-aaaa1111","name":"gx10","slug":"gx10-box","status":"online","os":"linux"},
  {"id":"gx10","name":"other","slug":"other-box","status":"online"},
  {"id":"dev-lab","name":"lab","slug":"lab-1","status":"offline"},
  {"id":"dev-busy","name":"busy","slug":"busy","status":"Online"},
  {"id":"dev-quote","name":"a\"b","slug":"ab","status":"offline"}]})";

// A control plane on HTTPS with a certificate of the test's own CA, which
// the client trusts through SSL_CERT_FILE, answering what the test sets.
class ResolveDevice : public ::testing::Test {
 protected:
  // Members are built in declaration order, so cert_ exists before server_ takes its address. The
  // mutex, status and body that the server's callback reads also exist before it can answer.
  ResolveDevice()
      : ca_(support::CA::Create()),
        cert_(ca_.Issue({.common_name = "cp", .ip_addresses = {"127.0.0.1"}, .server = true})),
        server_([this](const SeenRequest&, TestServer::Conn& c) { answer(c); }, &cert_) {
    // The CA file is written under the temporary home, and the applied network environment points
    // the client at it.
    const auto ca_file = env_.Root() / "ca.pem";
    std::ofstream(ca_file) << ca_.PEM();
    env_.Apply(support::TestNetworkEnv(ca_file));
    cfg_ = {.DeviceID = "dev-self",
            .OrganizationID = "org-1",
            .ControlURL = server_.URL(""),
            .RelayURL = "127.0.0.1:7443"};
  }

  // Locked because the server's callback reads status_ and body_ while a test may change them.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  void answer(TestServer::Conn& c) {
    std::lock_guard lock(mu_);
    c.Respond(status_, "Content-Type: application/json\r\n", body_);
  }

  support::TempHome env_;
  support::CA ca_;
  support::Cert cert_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = std::string(kList);
  TestServer server_;
  config::Config cfg_;
};

TEST_F(ResolveDevice, FirstDeviceMatchingByIdSlugOrNameGivesItsId) {
  struct Case {
    std::string argument;
    std::string id;
  };
  // "gx10" is the first device's name and the second device's ID; the first device wins because
  // the list is walked in order. "GX10" matches nothing, and an unmatched argument, even an empty
  // one, comes back unchanged.
  const std::vector<Case> cases = {
      {"dev-aaaa1111", "dev-aaaa1111"},
      {"gx10-box", "dev-aaaa1111"},
      {"gx10", "dev-aaaa1111"},  // a name, before a later device's ID
      {"other", "gx10"},
      {"GX10", "GX10"},      // exact, case and all: no match
      {"nobody", "nobody"},  // no match: the relay decides
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto id = resolveDevice(cfg_, c.argument, "");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, c.id);
  }
}

TEST_F(ResolveDevice, MatchNotExactlyOnlineEndsTheCommandWithItsStatus) {
  struct Case {
    std::string argument;
    std::string message;
  };
  // The message quotes the argument as typed, with its quote mark escaped, and gives the status as
  // received, so "Online" fails too.
  const std::vector<Case> cases = {
      {"lab", "device \"lab\" is offline \u2014 run: vonra up on that machine"},
      {"dev-lab", "device \"dev-lab\" is offline \u2014 run: vonra up on that machine"},
      {"busy", "device \"busy\" is Online \u2014 run: vonra up on that machine"},
      {"a\"b", "device \"a\\\"b\" is offline \u2014 run: vonra up on that machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto id = resolveDevice(cfg_, c.argument, "");
    ASSERT_FALSE(id) << *id;
    EXPECT_EQ(id.error().Message(), c.message);
  }
}

TEST_F(ResolveDevice, ListThatCannotBeHadLeavesTheArgumentToTheRelay) {
  // Each answer names "lab" offline, so a list read by mistake would fail.
  const std::string offline_lab =
      R"({"devices":[{"id":"dev-lab","name":"lab","status":"offline"}]})";
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // Even a valid list is ignored under 401, 201 or 500. One field of the wrong type or a truncated
  // body discards the whole list.
  const std::vector<Case> cases = {
      {"refused", 401, offline_lab},
      {"created is not ok", 201, offline_lab},
      {"server error", 500, offline_lab},
      {"not JSON", 200, "<html>maintenance</html>"},
      {"wrong type", 200, R"({"devices":[{"id":"dev-lab","name":"lab","status":false}]})"},
      {"not a list", 200, R"({"devices":"lab"})"},
      {"cut short", 200, offline_lab.substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body);
    auto id = resolveDevice(cfg_, "lab", "");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, "lab");
  }

  // Unreachable, and not speaking the control plane's TLS.
  for (const std::string& url :
       {std::string("https://127.0.0.1:1"), "http://127.0.0.1:" + std::to_string(server_.Port())}) {
    SCOPED_TRACE(url);
    cfg_.ControlURL = url;
    auto id = resolveDevice(cfg_, "lab", "");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, "lab");
  }
}

TEST_F(ResolveDevice, ReadsTheFirstJsonValueOfTheAnswer) {
  // Anything after the first JSON value, here an empty list and loose words, is ignored, so lab is
  // still found offline.
  Answer(200, std::string(kList) + "\n{\"devices\":[]} trailing words");
  auto id = resolveDevice(cfg_, "lab", "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "device \"lab\" is offline \u2014 run: vonra up on that machine");
}

// Returns whole header lines whose name matches case-insensitively and is followed at once by a
// colon.
std::vector<std::string> headerLines(const SeenRequest& r, std::string_view name) {
  std::vector<std::string> found;
  for (const std::string& line : r.header_lines) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

TEST_F(ResolveDevice, SendsTokenAndOrganizationHeaderOnlyWithAToken) {
  ASSERT_TRUE(resolveDevice(cfg_, "gx10", ""));
  ASSERT_TRUE(resolveDevice(cfg_, "gx10", "tok-123"));

  // Both calls query the same target; only the second, which has a token, adds Authorization and
  // the organization header.
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/devices?orgId=org-1");
  EXPECT_TRUE(headerLines(seen[0], "Authorization").empty());
  EXPECT_TRUE(headerLines(seen[0], "X-Organization-Id").empty());
  EXPECT_EQ(headerLines(seen[1], "Authorization"),
            std::vector<std::string>{"Authorization: Bearer tok-123"});
  EXPECT_EQ(headerLines(seen[1], "X-Organization-Id"),
            std::vector<std::string>{"X-Organization-Id: org-1"});
}

// An organization ID with query syntax in it stays one value: it cannot add
// parameters or cut the request short.
TEST_F(ResolveDevice, OrganizationIdIsOneEscapedQueryValue) {
  cfg_.OrganizationID = "org 1&orgId=other#x/\u00e9+%";
  ASSERT_TRUE(resolveDevice(cfg_, "gx10", "tok"));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Form-style escaping: the space becomes +, &, =, #, /, + and % become percent escapes, and é
  // becomes its two UTF-8 bytes. The header keeps the raw value.
  EXPECT_EQ(seen[0].target, "/v1/devices?orgId=org+1%26orgId%3Dother%23x%2F%C3%A9%2B%25");
  EXPECT_EQ(headerLines(seen[0], "X-Organization-Id"),
            std::vector<std::string>{"X-Organization-Id: " + cfg_.OrganizationID});
}

TEST_F(ResolveDevice, OrganizationIdThatCannotBeAHeaderFallsBackQuietly) {
  // CR LF cannot go into a header, so the lookup is dropped without an error and the argument
  // comes back as typed.
  cfg_.OrganizationID = "org\r\nX-Injected: 1";
  auto id = resolveDevice(cfg_, "lab", "tok");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "lab");
  // However many requests were made, none may carry the injected header.
  for (const SeenRequest& r : server_.Requests())
    EXPECT_TRUE(headerLines(r, "X-Injected").empty());
}

}  // namespace
}  // namespace vonra::sshclient
