#include "control_plane.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "http/http.h"
#include "https_server.h"
#include "json/json.h"
#include "records.h"
#include "state.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::devstack {
namespace {

// The answer's body read as the record it should be.
template <typename T>
T decoded(const http::Response& resp) {
  T out;
  auto ok = json::Unmarshal(resp.body, out);
  EXPECT_TRUE(ok) << resp.body;
  return out;
}

// The control plane served over real HTTPS from a fresh state folder, with
// the client trusting the folder's CA the way the programs do.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = State::Open(env_.Root() / "state");
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    env_.Apply(support::TestNetworkEnv(state_->Dir() / "ca.pem"));
    state_->AllowToken("good-token", "org-a");
    control_plane_ = std::make_unique<ControlPlane>(
        *state_, ControlPlaneSettings{"0.4.0", "0.3.0", std::chrono::hours(24)});
    auto cert =
        state_->CA().IssueServer("devstack", {"localhost"}, {"127.0.0.1"}, std::chrono::hours(1));
    ASSERT_TRUE(cert) << cert.error().Message();
    auto server =
        HttpsServer::Start("127.0.0.1:0", cert->cert_pem, cert->key_pem,
                           [this](const HttpRequest& r) { return control_plane_->Handle(r); });
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    url_ = "https://" + server_->Address();
  }

  http::Response send(const std::string& method, const std::string& path, std::string body,
                      http::Headers headers) {
    auto req = http::NewRequest(method, url_ + path, std::move(body));
    EXPECT_TRUE(req);
    req->headers = std::move(headers);
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : http::Response{};
  }

  http::Response enroll(const std::string& token, const std::string& body) {
    return send("POST", "/v1/devices/enroll", body,
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  }

  support::TempHome env_;
  std::unique_ptr<State> state_;
  std::unique_ptr<ControlPlane> control_plane_;
  std::unique_ptr<HttpsServer> server_;
  http::Client client_;
  std::string url_;
};

std::string commonName(const std::string& pem, const std::string& ca_pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string cn;
  if (cert != nullptr && ca != nullptr && X509_verify(cert, X509_get0_pubkey(ca)) == 1) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
    cn = text;
  }
  X509_free(cert);
  X509_free(ca);
  return cn;  // empty unless the CA signed it
}

TEST_F(ControlPlaneTest, EnrollIssuesACertificateNamedForTheDevice) {
  auto resp = enroll("good-token", R"({"name":"gx10","hostname":"gx10.lan","os":"linux",
                                       "arch":"amd64","agentVersion":"0.3.3"})");
  ASSERT_EQ(resp.status, 201) << resp.body;
  auto body = decoded<wire::EnrollResponse>(resp);
  EXPECT_TRUE(body.DeviceID.starts_with("dev-"));
  EXPECT_EQ(body.OrganizationID, "org-a");
  EXPECT_EQ(body.CAPEM, state_->CA().CertPEM());
  EXPECT_EQ(commonName(body.CertPEM, state_->CA().CertPEM()), body.DeviceID);
  EXPECT_TRUE(body.KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(resp.body.find("relayCertPem"), std::string::npos);  // none in the folder
  EXPECT_EQ(body.ExpiresAt.size(), std::string("2027-01-01T00:00:00Z").size());

  // With the relay's own certificate in the folder, enrollment hands it out.
  ASSERT_TRUE(state_->WriteFile("relay.pem", "RELAY PEM"));
  auto again = decoded<wire::EnrollResponse>(enroll("good-token", R"({"name":"gx10"})"));
  EXPECT_EQ(again.RelayCertPEM, "RELAY PEM");
  EXPECT_NE(again.DeviceID, body.DeviceID);
}

TEST_F(ControlPlaneTest, EnrollRefusesBadTokensAndRequests) {
  struct Case {
    std::string name;
    http::Headers headers;
    std::string body;
    int status;
  };
  const std::string ok_body = R"({"name":"box"})";
  for (const Case& c : {
           Case{"no token", {}, ok_body, 401},
           Case{"wrong token", {{"Authorization", "Bearer nope"}}, ok_body, 401},
           Case{"not bearer", {{"Authorization", "Basic good-token"}}, ok_body, 401},
           Case{"empty bearer", {{"Authorization", "Bearer "}}, ok_body, 401},
           Case{"not JSON", {{"Authorization", "Bearer good-token"}}, "name=box", 400},
           Case{"no name", {{"Authorization", "Bearer good-token"}}, "{}", 400},
           Case{"other org",
                {{"Authorization", "Bearer good-token"}},
                R"({"name":"box","organizationId":"org-b"})",
                403},
       }) {
    SCOPED_TRACE(c.name);
    auto resp = send("POST", "/v1/devices/enroll", c.body, c.headers);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(http::HeaderValue(resp.headers, "Content-Type"), "application/json");
    EXPECT_FALSE(decoded<wire::ErrorAnswer>(resp).Error.empty()) << resp.body;
  }
  EXPECT_TRUE(state_->Devices("org-a").empty());
}

TEST_F(ControlPlaneTest, DeviceListAnswersWithOrWithoutTokenButChecksOneThatIsSent) {
  auto first = decoded<wire::EnrollResponse>(enroll("good-token", R"({"name":"GX 10"})"));
  enroll("good-token", R"({"name":"gx-10"})");  // same slug: gets another one
  state_->SetOnline(first.DeviceID, true);

  struct Case {
    std::string name;
    std::string org;
    http::Headers headers;
    int status;
  };
  for (const Case& c : {
           Case{"no authorisation", "org-a", {}, 200},
           Case{"token and org",
                "org-a",
                {{"Authorization", "Bearer good-token"}, {"X-Organization-Id", "org-a"}},
                200},
           Case{"wrong token", "org-a", {{"Authorization", "Bearer bad"}}, 401},
           Case{"token of another org", "org-b", {{"Authorization", "Bearer good-token"}}, 403},
           Case{"header names another org", "org-a", {{"X-Organization-Id", "org-b"}}, 403},
           Case{"no org", "", {}, 400},
       }) {
    SCOPED_TRACE(c.name);
    auto resp = send("GET", "/v1/devices?orgId=" + c.org, "", c.headers);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status != 200) continue;
    EXPECT_EQ(resp.body, R"({"devices":[{"id":")" + first.DeviceID +
                             R"(","name":"GX 10","slug":"gx-10","status":"online"},{"id":")" +
                             state_->Devices("org-a")[1].id +
                             R"(","name":"gx-10","slug":"gx-10-2","status":"offline"}]})");
  }
  auto other = send("GET", "/v1/devices?orgId=org-b", "", {});
  EXPECT_EQ(other.body, R"({"devices":[]})");
}

TEST_F(ControlPlaneTest, VersionAnswersTheConfiguredVersions) {
  auto resp = send("GET", "/v1/agent/version", "", {});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"latestVersion":"0.4.0","minVersion":"0.3.0"})");
  EXPECT_EQ(send("GET", "/v1/nothing", "", {}).status, 404);
}

TEST_F(ControlPlaneTest, FolderKeepsCaDevicesAndHashedTokensAcrossRestarts) {
  auto created = state_->CreateToken("org-c");
  ASSERT_TRUE(created);
  // A token made by another process (the token command) is good at once.
  EXPECT_EQ(enroll(*created, R"({"name":"late"})").status, 201);

  const std::string text = support::ReadText(state_->Dir() / "tokens.json");
  EXPECT_EQ(text.find(*created), std::string::npos) << "the token itself is never stored";

  auto reopened = State::Open(state_->Dir());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->CA().CertPEM(), state_->CA().CertPEM());
  EXPECT_EQ((*reopened)->TokenOrg(*created), "org-c");
  EXPECT_FALSE((*reopened)->TokenOrg("good-token"));  // given for one run only
  ASSERT_EQ((*reopened)->Devices("org-c").size(), 1u);
  EXPECT_EQ((*reopened)->Devices("org-c")[0].name, "late");
}

TEST(DevstackState, RefusesAFolderWhoseCaIsDamaged) {
  support::TempHome env;
  auto dir = env.Root() / "state";
  ASSERT_TRUE(State::Open(dir));
  std::ofstream(dir / "ca-key.pem") << "not a key";
  auto again = State::Open(dir);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("load CA: ")) << again.error().Message();
}

TEST(DevstackServer, ListensOnLoopbackOnly) {
  auto ca = CertificateAuthority::Create("t");
  ASSERT_TRUE(ca);
  auto cert = ca->IssueServer("t", {}, {"127.0.0.1"}, std::chrono::hours(1));
  ASSERT_TRUE(cert);
  for (std::string bad : {"0.0.0.0:0", "192.0.2.1:0", "localhost:0", "127.0.0.1", "127.0.0.1:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HttpsServer::Start(bad, cert->cert_pem, cert->key_pem,
                                    [](const HttpRequest&) { return HttpResponse{}; }));
  }
}

}  // namespace
}  // namespace vonra::devstack
