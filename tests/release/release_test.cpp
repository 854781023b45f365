// The release catalogue against a real release site: the devstack's, over
// HTTPS with a certificate the client trusts the way the programs do.
#include "release/release.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "base/build_settings.h"
#include "base/text.h"
#include "http/http.h"
#include "platform/machine.h"
#include "release_site.h"
#include "support/certs.h"
#include "support/temp_home.h"

namespace vonra::release {
namespace {

namespace fs = std::filesystem;

class LatestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = support::CA::Create("Release CA");
    auto cert =
        ca.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
    std::ofstream(env_.Root() / "ca.pem") << ca.PEM();
    env_.Apply(support::TestNetworkEnv(env_.Root() / "ca.pem"));
    fs::create_directories(site_dir_);
    auto site = devstack::ReleaseSite::Start({.listen = "127.0.0.1:0",
                                              .dir = site_dir_,
                                              .cert_pem = cert.PEM(),
                                              .key_pem = cert.key.PEM(support::KeyForm::kPKCS8)});
    ASSERT_TRUE(site) << site.error().Message();
    site_ = std::move(*site);
  }

  void Publish(const std::string& latest) {
    std::ofstream(site_dir_ / "latest.txt", std::ios::binary) << latest;
  }

  support::TempHome env_;
  fs::path site_dir_ = env_.Root() / "site";
  std::unique_ptr<devstack::ReleaseSite> site_;
};

TEST_F(LatestTest, ReadsTheVersionFromTheFirst64Bytes) {
  struct Case {
    std::string latest;
    std::string version;
  };
  const std::string long_tail(100 * 1024, 'x');
  const Case cases[] = {
      {"v0.4.0\r\n", "0.4.0"},
      {"0.4.0", "0.4.0"},
      {" \t0.4.0-beta.2\n", "0.4.0-beta.2"},
      {"v1.2.3abc", "1.2.3abc"},
      {"1.2.3+build.7\r\n\r\n", "1.2.3+build.7"},
      // What lies past the first 64 bytes is never read.
      {"0.4.0" + std::string(59, ' ') + long_tail, "0.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest.substr(0, 80));
    Publish(c.latest);
    auto latest = Latest(site_->URL());
    ASSERT_TRUE(latest) << latest.error().Message();
    EXPECT_EQ(*latest, c.version);
  }
}

TEST_F(LatestTest, RefusesWhatIsNoVersion) {
  const std::string no_version = site_->URL() + "/latest.txt did not contain a version";
  for (const std::string& latest : {
           std::string(64, ' ') + "0.4.0",  // begins after byte 64
           std::string(),
           std::string("<!DOCTYPE html><html><body>Latest: 0.4.0</body></html>"),
           std::string("The newest release is 0.4.0.\n"),
           std::string("vv0.4.0"),
           std::string("0.4\n"),
           // A version followed by anything but a suffix is no version:
           // nothing from the site reaches a terminal, the tray or an
           // address but a plain version.
           std::string("0.4.0\nsee the notes\n"),
           std::string("0.4.0 ") + std::string(100, 'x'),
           std::string("9.9.9\x1b]0;owned\x07\n"),
           std::string("9.9.9\x1b[2J"),
           std::string("9.9.9\0/../../evil", 17),
           std::string("9.9.9\xff\xfe"),
           std::string("9.9.9-r\xc3\xa9"
                       "c"),
           std::string("9.9.9/../x"),
       }) {
    SCOPED_TRACE(Quote(latest));
    Publish(latest);
    auto version = Latest(site_->URL());
    ASSERT_FALSE(version) << *version;
    EXPECT_EQ(version.error().Message(), no_version);
  }
}

TEST_F(LatestTest, ReportsAMissingFileWithItsStatus) {
  auto version = Latest(site_->URL());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), site_->URL() + "/latest.txt returned HTTP 404");
}

TEST_F(LatestTest, GivesUpOnASiteThatCannotBeReached) {
  // Nothing listens: refused at once.
  const std::string base = site_->URL();
  site_->Stop();
  auto refused = Latest(base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Message().rfind("reach " + base + ": Get \"" + base + "/latest.txt\": ", 0),
      0u)
      << refused.error().Message();

  // A port that accepts connections and never answers: the whole exchange
  // is bounded by 10 s.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto timed_out = Latest(silent);
  ::close(fd);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(http::kTimeout)) << timed_out.error().Message();
  EXPECT_EQ(timed_out.error().Message().rfind("reach " + silent + ": ", 0), 0u);
}

TEST(ReleaseURLs, NameThisPlatformsArchiveUnderTheVersionFolder) {
  const std::string platform = std::string(platform::kOS) + "_" + platform::kArch;
  EXPECT_EQ(ArchiveURL("0.4.0", "https://r.example"),
            "https://r.example/v0.4.0/vonra_" + platform + ".zip");
  EXPECT_EQ(ChecksumsURL("0.4.0", "https://r.example"), "https://r.example/v0.4.0/checksums.txt");
  // The build's own site by default.
  EXPECT_EQ(ArchiveURL("0.4.0"), ArchiveURL("0.4.0", build::kReleaseBaseURL));
}

TEST(Versions, CompareNumbersAndIgnoreSuffixes) {
  struct Case {
    std::string_view a, b;
    bool older;
  };
  const Case cases[] = {
      {"0.3.9", "0.3.10", true},
      {"0.3.10", "0.3.9", false},
      {"1.2.3", "1.2.3", false},
      {"0.3.3", "0.4.0", true},
      {"0.9.9", "1.0.0", true},
      {"0.3.3", "0.4.0-beta.2", true},
      {"0.4.0", "0.4.0-beta.2", false},
      {"0.4.0-beta.2", "0.4.0", false},
      {"0.4.0+build.7", "0.4.1", true},
      // Either side that does not begin with digits.digits.digits: never older.
      {"v0.3.3", "0.4.0", false},
      {"0.3", "0.4.0", false},
      {"0.3.3", "v0.4.0", false},
      {" 0.3.3", "0.4.0", false},
      {"", "0.4.0", false},
      // The third piece keeps further dots and then counts as 0.
      {"1.2.3.4", "1.2.1", true},
      {"1.2.3abc", "1.2.1", true},
      // Past the int64 range: the largest value, equal to itself.
      {"1.2.99999999999999999999", "1.2.9223372036854775807", false},
      {"1.2.9223372036854775806", "1.2.99999999999999999999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + std::string(c.b));
    EXPECT_EQ(IsOlder(c.a, c.b), c.older);
  }
}

TEST(Versions, PartsCutAtDashesAndPlusesAndSplitAtDots) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view version;
    Parts parts;
  };
  const Case cases[] = {
      {"0.3.3", {0, 3, 3}},    {"1.2.3-rc1", {1, 2, 3}},
      {"--+1.2.3", {1, 2, 3}},  // a run of separators at the start is dropped
      {"1.2.3.4", {1, 2, 0}},  {"1..3", {1, 0, 3}},
      {"1.2", {1, 2, 0}},      {"7", {7, 0, 0}},
      {"1.x.3", {1, 0, 3}},    {"-+-", {0, 0, 0}},
      {"", {0, 0, 0}},         {"99999999999999999999.1.1", {kMax, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const Parts got = parts(c.version);
    EXPECT_EQ(got, c.parts) << got.major << "." << got.minor << "." << got.patch;
  }
}

}  // namespace
}  // namespace vonra::release
