#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/build_settings.h"
#include "base/console.h"
#include "config/config.h"
#include "control_plane.h"
#include "enroll/enroll.h"
#include "https_server.h"
#include "keystore/keystore.h"
#include "platform/host.h"
#include "platform/machine.h"
#include "state.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::enroll {
namespace {

namespace fs = std::filesystem;

// The request body Login must send: fields in order, empty ones left out.
std::string wantBody(const std::string& name_json, const std::string& host,
                     const std::string& org = "") {
  std::string body = "{\"name\":" + name_json + ",\"hostname\":\"" + host + "\",\"os\":\"" +
                     platform::kOS + "\",\"arch\":\"" + platform::kArch + "\",\"agentVersion\":\"" +
                     build::kVersion + "\"";
  if (!org.empty()) body += ",\"organizationId\":\"" + org + "\"";
  return body + "}";
}

// A devstack control plane over real HTTPS in this process, trusted through
// SSL_CERT_FILE, in a throw-away home. A test may replace the answer to the
// enrollment request; every request that reaches the server is recorded.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = devstack::State::Open(env_.Root() / "state");
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    state_->AllowToken("T", "org-a");
    env_.Apply(support::TestNetworkEnv(state_->Dir() / "ca.pem"));
    control_plane_ =
        std::make_unique<devstack::ControlPlane>(*state_, devstack::ControlPlaneSettings{});
    auto cert = state_->CA().IssueServer("cp", {"localhost"}, {"127.0.0.1"}, std::chrono::hours(1));
    ASSERT_TRUE(cert);
    auto server = devstack::HttpsServer::Start("127.0.0.1:0", cert->cert_pem, cert->key_pem,
                                               [this](const devstack::HttpRequest& r) {
                                                 std::lock_guard lock(mu_);
                                                 seen_.push_back(r);
                                                 if (canned_) return *canned_;
                                                 return control_plane_->Handle(r);
                                               });
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    url_ = "https://" + server_->Address();

    out_path_ = env_.Root() / "stdout";
    out_fd_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SetConsoleFds(out_fd_, 2);
  }

  void TearDown() override {
    // The server's threads use the members below it: they end first.
    server_.reset();
    SetConsoleFds(1, 2);
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  Options options(std::string token = "T") {
    return Options{url_, "relay.test:7443", "", "", std::move(token), {}};
  }

  std::string printed() { return support::ReadText(out_path_); }

  // Every request from now on gets `answer` (under the lock the server's
  // thread reads it with).
  void answerWith(std::optional<devstack::HttpResponse> answer) {
    std::lock_guard lock(mu_);
    canned_ = std::move(answer);
  }

  std::vector<devstack::HttpRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::string lastRequestBody() { return seen().back().body; }

  fs::path vonraDir() { return env_.Home() / ".vonra"; }
  // Where login says the key went: without a Secret Service (the tests
  // reach none), the key file on Linux; DPAPI on Windows.
  std::string storedIn() {
    const fs::path key_file = env_.ConfigHome() / "vonraio" / "protect.key";
    return fs::exists(key_file) ? "key file " + key_file.string() : "OS keystore";
  }

  void expectNothingWritten() {
    EXPECT_FALSE(fs::exists(vonraDir() / "config.json"));
    EXPECT_FALSE(fs::exists(vonraDir() / "certs" / "bundle.dpapi"));
    EXPECT_FALSE(fs::exists(vonraDir() / "certs" / "bundle.json"));
  }

  support::TempHome env_;
  std::unique_ptr<devstack::State> state_;
  std::unique_ptr<devstack::ControlPlane> control_plane_;
  std::unique_ptr<devstack::HttpsServer> server_;
  std::string url_;
  std::mutex mu_;
  std::vector<devstack::HttpRequest> seen_;
  std::optional<devstack::HttpResponse> canned_;
  fs::path out_path_;
  int out_fd_ = -1;
};

TEST_F(Login, EnrollsAndStoresBundleThenConfiguration) {
  std::string host = platform::HostName().value_or("");
  ASSERT_FALSE(host.empty());

  auto done = enroll::Login(options());
  ASSERT_TRUE(done) << done.error().Message();

  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->DeviceID.starts_with("dev-"));
  EXPECT_EQ(cfg->OrganizationID, "org-a");  // from the answer, --org being empty
  EXPECT_EQ(cfg->ControlURL, url_);
  EXPECT_EQ(cfg->RelayURL, "relay.test:7443");

  auto bundle = keystore::DPAPIStore().Load(cfg->DeviceID);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->DeviceID, cfg->DeviceID);
  EXPECT_TRUE(keystore::Text(bundle->CertPEM).starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(keystore::Text(bundle->KeyPEM).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(keystore::Text(bundle->CAPEM), state_->CA().CertPEM());
  EXPECT_FALSE(bundle->RelayPEM);  // the answer had no relay certificate

  // The request: name and host name, platform words, version; nothing else.
  ASSERT_EQ(seen().size(), 1u);
  devstack::HttpRequest req = seen()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/devices/enroll");
  EXPECT_EQ(req.body, wantBody("\"" + host + "\"", host));
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers)
    names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Content-Type", "Authorization", "Content-Length"}));
  EXPECT_EQ(*req.Header("Content-Type"), "application/json");
  EXPECT_EQ(*req.Header("Authorization"), "Bearer T");

  std::string out = printed();
  std::size_t at = out.find("Cert expires: ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string expires = out.substr(at + 14, out.find('\n', at) - at - 14);
  EXPECT_EQ(expires.size(), std::string("2027-12-15T12:00:00Z").size()) << expires;
  EXPECT_EQ(out, "Enrolling \"" + host + "\" with " + url_ + " ...\n" + "\n\u2713  Enrolled as \"" +
                     host + "\"\n" + "\u2713  Device ID  : " + cfg->DeviceID + "\n" +
                     "\u2713  Cert expires: " + expires + "\n" +
                     "\u2713  Stored in  : " + storedIn() + "\n" + "\nNext: vonra up\n");

  // The token is nowhere in what was stored or printed.
  for (const auto& entry : fs::recursive_directory_iterator(env_.Home())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(support::ReadText(entry.path()).find("Bearer"), std::string::npos) << entry.path();
  }
}

TEST_F(Login, NameOrgAndTokenComeFromOptions) {
  std::string host = platform::HostName().value_or("");
  state_->AllowToken("other", "org-a");

  // --name and --org go into the request, the token into its head.
  Options opts = options("other");
  opts.name = "my \"box\"";
  opts.org = "org-a";
  ASSERT_TRUE(enroll::Login(opts));
  EXPECT_EQ(*seen().back().Header("Authorization"), "Bearer other");
  EXPECT_EQ(lastRequestBody(), wantBody(R"("my \"box\"")", host, "org-a"));
  EXPECT_TRUE(printed().starts_with("Enrolling \"my \\\"box\\\"\" with "));
}

TEST_F(Login, StoresTheCredentialsInTheChosenStore) {
  Options opts = options();
  opts.keystore.plain_file = true;
  ASSERT_TRUE(enroll::Login(opts));
  auto cfg = config::Load();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(keystore::FileStore().Load(cfg->DeviceID));
  EXPECT_FALSE(fs::exists(vonraDir() / "certs" / "bundle.dpapi"));
}

TEST_F(Login, WithoutTokenFailsBeforeAnyOutputOrRequest) {
  auto done = enroll::Login(options(""));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(),
            std::string("no enrollment token: pass --token <token> or set VONRA_AUTH_TOKEN.\n"
                        "Create one at ") +
                build::kDashboardURL + "/tokens");
  EXPECT_EQ(printed(), "");
  EXPECT_TRUE(seen().empty());
  expectNothingWritten();
}

TEST_F(Login, ControlPlaneRefusalsAndBadAnswersChangeNoFile) {
  struct Case {
    std::string name;
    std::optional<devstack::HttpResponse> answer;  // nullopt: the devstack's own
    std::string token;
    std::string want;
  };
  const std::string good = R"({"deviceId":"d1","certPem":"c","keyPem":"k","caPem":"a"})";
  for (const Case& c : {
           Case{"wrong token", std::nullopt, "nope",
                R"(enroll returned HTTP 401: {"error":"invalid or missing enrollment token"})"},
           Case{"200 is not success", devstack::HttpResponse{200, "application/json", good}, "T",
                "enroll returned HTTP 200: " + good},
           Case{"body trimmed",
                devstack::HttpResponse{500, "text/plain", "\n  down for maintenance \r\n"}, "T",
                "enroll returned HTTP 500: down for maintenance"},
           Case{"not JSON", devstack::HttpResponse{201, "text/html", "<html>"}, "T",
                "parse response: invalid character '<' looking for beginning of value"},
           Case{"wrong type", devstack::HttpResponse{201, "application/json", R"({"deviceId":5})"},
                "T",
                "parse response: json: cannot unmarshal number into Go struct field "
                "enrollResponse.deviceId of type string"},
       }) {
    SCOPED_TRACE(c.name);
    answerWith(c.answer);
    auto done = enroll::Login(options(c.token));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.want);
    expectNothingWritten();
  }
}

TEST_F(Login, UnreachableControlPlaneIsAnEnrollError) {
  std::string url = url_;
  server_->Stop();
  auto done = enroll::Login(options());
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().Message().starts_with("enroll: Post \"" + url + "/v1/devices/enroll\": "))
      << done.error().Message();
  EXPECT_EQ(printed(),
            "Enrolling \"" + platform::HostName().value_or("") + "\" with " + url + " ...\n");
  expectNothingWritten();

  Options bad = options();
  bad.url = "::not a url";
  auto refused = enroll::Login(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("build request: "))
      << refused.error().Message();
}

TEST_F(Login, AnswerDecidesRelayCertificateAndOrganization) {
  struct Case {
    std::string name;
    std::string answer;
    std::string org_option;
    std::string want_org;
    bool want_relay;
  };
  for (const Case& c : {
           Case{"relay and org", R"({"deviceId":"d1","organizationId":"o-1","relayCertPem":"R"})",
                "", "o-1", true},
           Case{"neither, no --org", R"({"deviceId":"d1"})", "", "", false},
           Case{"neither, --org", R"({"deviceId":"d1","relayCertPem":""})", "o-opt", "o-opt",
                false},
           Case{"trailing text ignored", R"({"deviceId":"d1"} trailing)", "", "", false},
       }) {
    SCOPED_TRACE(c.name);
    answerWith(devstack::HttpResponse{201, "application/json", c.answer});
    Options opts = options();
    opts.org = c.org_option;
    auto done = enroll::Login(opts);
    ASSERT_TRUE(done) << done.error().Message();
    auto cfg = config::Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->DeviceID, "d1");
    EXPECT_EQ(cfg->OrganizationID, c.want_org);
    auto bundle = keystore::DPAPIStore().Load("d1");
    ASSERT_TRUE(bundle) << bundle.error().Message();
    EXPECT_EQ(keystore::Text(bundle->RelayPEM), c.want_relay ? "R" : "");
  }
}

TEST_F(Login, UrlIsUsedAsGivenAndConfigFailureKeepsTheBundle) {
  Options opts = options();
  opts.url = url_ + "/";
  answerWith(devstack::HttpResponse{201, "application/json", R"({"deviceId":"d2"})"});
  // config.json cannot be replaced while a folder stands in its way.
  fs::create_directories(vonraDir() / "config.json" / "x");
  auto done = enroll::Login(opts);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Message().starts_with("save config: ")) << done.error().Message();
  EXPECT_EQ(seen().back().target, "//v1/devices/enroll");
  EXPECT_TRUE(keystore::DPAPIStore().Load("d2"));
}

}  // namespace
}  // namespace vonra::enroll
