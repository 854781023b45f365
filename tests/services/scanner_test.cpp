/*
 * Tests the port scanner, from parsing the override list and merging overrides into the built-in
 * service list, through the two probes, to whole scans against loopback services that each test
 * starts. The whole-scan tests first move every built-in name to a port where nothing listens, so
 * they can find only the test's own services. They expect a program on a named port that fails the
 * identity check to be logged and skipped. A name with no identity check needs only an open port.
 */
#include "services/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/scan_steps.h"
#include "support/free_port.h"
#include "support/local_service.h"
#include "support/output_capture.h"

namespace vonra::services {
namespace {

using support::LocalService;

// A 200 answer whose JSON body holds the "version" key that the identity probe on /api/version is
// asked to find.
std::string ollamaAnswer() {
  return LocalService::HTTP(200, R"({"version":"0.5.7"})");
}

// Options that move every built-in service to a port where nothing listens,
// so a scan sees only what the test starts, whatever else runs on this
// machine; `extra` is appended.
ScanOptions isolated(const std::vector<Service>& extra) {
  // Every built-in name shares this one port. A name given again later takes the later port (see
  // the Targets test), so the `extra` entries appended after these win.
  const int closed = support::FreePort();
  ScanOptions options;
  for (const Service& s : KnownPorts())
    options.overrides.push_back({s.Name, closed});
  options.overrides.insert(options.overrides.end(), extra.begin(), extra.end());
  return options;
}

TEST(ParseOverrides, ReadsValidPiecesInOrderAndSkipsTheRest) {
  struct Case {
    std::string value;
    std::vector<Service> want;
  };
  // A port must be plain decimal from 1 to 65535, and a leading plus or leading zeros are
  // accepted. A minus sign, hex, underscores, overflow, an empty name or port, or extra colons
  // drop the piece. Repeated names are kept as given.
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {" ollama : 11500 ,vllm:8000,bad,x:0,:9000", {{"ollama", 11500}, {"vllm", 8000}}},
      {"a:+8000,b:08,c: 12 ", {{"a", 8000}, {"b", 8}, {"c", 12}}},
      {"a:-1,b:0x10,c:1_000,d:65536,e:99999999999999999999999,f:", {}},
      {"ollama,ollama:0,ollama:65536,:11434", {}},
      {"a:1,a:2,b:65535", {{"a", 1}, {"a", 2}, {"b", 65535}}},
      {"name:with:colons:80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseOverrides(c.value), c.want);
  }
}

TEST(Targets, OverridesReplaceKnownPortsInPlaceAndAppendNewNames) {
  const std::vector<Service> known = {{"comfyui", 8188}, {"jupyter", 8888},    {"lmstudio", 1234},
                                      {"ollama", 11434}, {"open-webui", 3000}, {"workspace", 7000}};
  EXPECT_EQ(KnownPorts(), known);
  EXPECT_EQ(targets({}), known);

  // Traced: ollama keeps its fourth place with port 11500. vllm first appears before tgi, so it is
  // appended there, but with its later port 8001. "Ollama" differs in case, so it counts as a new
  // name.
  const ScanOptions options{
      .overrides = {
          {"vllm", 8000}, {"ollama", 11500}, {"tgi", 9000}, {"vllm", 8001}, {"Ollama", 1}}};
  std::vector<Service> want = known;
  want[3].Port = 11500;
  want.push_back({"vllm", 8001});
  want.push_back({"tgi", 9000});
  want.push_back({"Ollama", 1});
  EXPECT_EQ(targets(options), want);
}

TEST(Probes, IdentityProbeNeedsA2xxAnswerWithTheMarkerInItsFirst8KiB) {
  struct Case {
    const char* name;
    std::string answer;
    bool want;
  };
  // With 9 bytes cut, the body is 8183 x's plus the 9-byte quoted marker, 8192 bytes in all, so
  // the marker ends exactly at the limit and still counts. With the whole filler the marker starts
  // at byte 8193 and does not count.
  const std::string filler(8192, 'x');
  const std::vector<Case> cases = {
      {"marker", ollamaAnswer(), true},
      {"404 with marker", LocalService::HTTP(404, R"({"version":"1"})"), false},
      {"no marker", LocalService::HTTP(200, R"({"Version":"1"})"), false},
      {"marker just inside", LocalService::HTTP(200, filler.substr(9) + "\"version\""), true},
      {"marker past 8 KiB", LocalService::HTTP(200, filler + "\"version\""), false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalService service(c.answer);
    ASSERT_TRUE(service.Ok());
    EXPECT_EQ(answersAs(service.Port(), "/api/version", "\"version\""), c.want);
  }
  // A port with no listener yields false rather than an error.
  EXPECT_FALSE(answersAs(support::FreePort(), "/api/version", "\"version\""));
}

TEST(Probes, ListeningTriesIPv4ThenIPv6Loopback) {
  LocalService v4("", 0, LocalService::Family::kIPv4);
  ASSERT_TRUE(v4.Ok());
  EXPECT_TRUE(listening(v4.Port()));

  LocalService v6("", 0, LocalService::Family::kIPv6);
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_TRUE(listening(v6.Port()));

  EXPECT_FALSE(listening(support::FreePort()));
}

TEST(Scan, ReportsWhatAnswersInTargetOrderAndLogsImpostors) {
  LocalService ollama(ollamaAnswer());
  LocalService impostor(LocalService::HTTP(404, "not found"));
  LocalService vllm("not even HTTP");  // a name without identity: an open port is enough
  LocalService workspace_v6("", 0, LocalService::Family::kIPv6);
  ASSERT_TRUE(ollama.Ok() && impostor.Ok() && vllm.Ok());
  // The IPv6 service is optional: when it cannot bind, the scan still checks the IPv4 services.
  const bool have_v6 = workspace_v6.Ok();

  std::vector<Service> extra = {
      {"ollama", ollama.Port()}, {"jupyter", impostor.Port()}, {"vllm", vllm.Port()}};
  if (have_v6) extra.push_back({"workspace", workspace_v6.Port()});

  support::LogCapture log;
  // The expected order follows targets(): ollama and workspace keep their built-in places, vllm is
  // appended as a new name, and the jupyter impostor is left out.
  std::vector<Service> want = {{"ollama", ollama.Port()}};
  if (have_v6) want.push_back({"workspace", workspace_v6.Port()});
  want.push_back({"vllm", vllm.Port()});
  EXPECT_EQ(Scan(isolated(extra)), want);
  EXPECT_NE(log.Text().find("[scanner] port " + std::to_string(impostor.Port()) +
                            " is in use but does not answer as jupyter \u2014 skipping\n"),
            std::string::npos)
      << log.Text();
  // A service that answers as itself leaves no log line naming it.
  EXPECT_EQ(log.Text().find("ollama"), std::string::npos) << log.Text();
}

TEST(Scan, NothingListeningFindsNothing) {
  EXPECT_TRUE(Scan(isolated({})).empty());
}

TEST(Scan, AnotherProgramOnJupytersOwnPortIsSkipped) {
  // Runs with the default options, so the impostor sits on jupyter's own built-in port; the test
  // skips when that port is taken.
  LocalService impostor(LocalService::HTTP(404, "no such page"), 8888);
  if (!impostor.Ok()) GTEST_SKIP() << "port 8888 is taken on this machine";
  support::LogCapture log;
  // Other services on this machine may show up too, so only jupyter's absence is checked.
  for (const Service& s : Scan({}))
    EXPECT_NE(s.Name, "jupyter");
  EXPECT_NE(log.Text().find(
                "[scanner] port 8888 is in use but does not answer as jupyter \u2014 skipping"),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace vonra::services
