// The relay's development controls: the admin key, each control's effect on
// the relay service, and the refusals of bad requests.
#include <gtest/gtest.h>

#include "records.h"
#include "relay/admin.h"
#include "support/certs.h"

namespace vonra::devstack::relay {
namespace {

constexpr const char* kKey = "0123456789abcdef";

HttpRequest request(std::string method, std::string target, std::string key = kKey) {
  HttpRequest r{
      .method = std::move(method), .target = std::move(target), .headers = {}, .body = {}};
  if (!key.empty()) r.headers.push_back({"Authorization", "Bearer " + key});
  return r;
}

class RelayAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto quic = QUICEndpoint::Start({.listen = "127.0.0.1:0",
                                     .cert_pem = relay_.PEM(),
                                     .key_pem = relay_.key.PEM(),
                                     .client_ca_pem = ca_.PEM(),
                                     .on_session = {}});
    ASSERT_TRUE(quic) << quic.error().Message();
    quic_ = std::move(*quic);
    admin_ = std::make_unique<Admin>(service_, quic_.get(), kKey);
  }

  AdminStatus status() {
    auto answer = admin_->Handle(request("GET", "/admin/status"));
    EXPECT_EQ(answer.status, 200) << answer.body;
    AdminStatus out;
    EXPECT_TRUE(json::Unmarshal(answer.body, out)) << answer.body;
    return out;
  }

  support::CA ca_ = support::CA::Create("Devstack CA");
  support::Cert relay_ =
      ca_.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  Service service_{{.heartbeat_period_s = 30, .on_presence = {}, .device_org = {}}};
  std::unique_ptr<QUICEndpoint> quic_;
  std::unique_ptr<Admin> admin_;
};

TEST_F(RelayAdminTest, ControlsChangeTheRelay) {
  AdminStatus initial = status();
  EXPECT_EQ(initial.HeartbeatPeriodS, 30);
  EXPECT_EQ(initial.HeartbeatMode, "ok");
  EXPECT_FALSE(initial.QUICSilent);
  EXPECT_TRUE(initial.Devices.empty());

  auto period = admin_->Handle(request("POST", "/admin/heartbeat-period?s=1"));
  EXPECT_EQ(period.status, 200) << period.body;
  EXPECT_EQ(service_.HeartbeatPeriod(), 1);

  auto reject =
      admin_->Handle(request("POST", "/admin/heartbeat-mode?mode=reject&hint=back%20soon"));
  EXPECT_EQ(reject.status, 200) << reject.body;
  EXPECT_EQ(service_.Mode(), HeartbeatMode::kReject);
  EXPECT_EQ(service_.ReconnectHint(), "back soon");

  // A hint belongs to a rejection only.
  auto upgrade = admin_->Handle(request("POST", "/admin/heartbeat-mode?mode=force-upgrade&hint=x"));
  EXPECT_EQ(upgrade.status, 200) << upgrade.body;
  EXPECT_EQ(service_.Mode(), HeartbeatMode::kForceUpgrade);
  EXPECT_EQ(service_.ReconnectHint(), "");

  auto silent = admin_->Handle(request("POST", "/admin/quic-silent?on=1"));
  EXPECT_EQ(silent.status, 200) << silent.body;
  AdminStatus after = status();
  EXPECT_TRUE(after.QUICSilent);
  EXPECT_EQ(after.HeartbeatPeriodS, 1);
  EXPECT_EQ(after.HeartbeatMode, "force-upgrade");
}

TEST_F(RelayAdminTest, RefusesBadRequestsAndChangesNothing) {
  struct Case {
    std::string name;
    HttpRequest request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no key", request("GET", "/admin/status", ""), 401, "the admin key is missing or wrong"},
      {"wrong key", request("POST", "/admin/drop?device=dev-1", "0123456789abcdeX"), 401,
       "the admin key is missing or wrong"},
      {"key prefix", request("GET", "/admin/status", "0123"), 401,
       "the admin key is missing or wrong"},
      {"period not a number", request("POST", "/admin/heartbeat-period?s=1s"), 400,
       "s must be a whole number of seconds, at most 86400"},
      {"period missing", request("POST", "/admin/heartbeat-period"), 400,
       "s must be a whole number of seconds, at most 86400"},
      {"period too long", request("POST", "/admin/heartbeat-period?s=86401"), 400,
       "s must be a whole number of seconds, at most 86400"},
      {"unknown mode", request("POST", "/admin/heartbeat-mode?mode=OK"), 400,
       "mode must be one of ok, reject, force-upgrade, update-available, silent"},
      {"drop without device", request("POST", "/admin/drop"), 400, "device is required"},
      {"drop offline device", request("POST", "/admin/drop?device=dev-9"), 404,
       "device dev-9 is not online"},
      {"silent yes", request("POST", "/admin/quic-silent?on=yes"), 400, "on must be 1 or 0"},
      {"control by GET", request("GET", "/admin/drop?device=dev-1"), 405, "method not allowed"},
      {"status by POST", request("POST", "/admin/status"), 405, "method not allowed"},
      {"unknown control", request("POST", "/admin/reboot"), 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = admin_->Handle(c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    wire::ErrorAnswer error;
    EXPECT_TRUE(json::Unmarshal(answer.body, error)) << answer.body;
    EXPECT_EQ(error.Error, c.error);
  }
  AdminStatus after = status();
  EXPECT_EQ(after.HeartbeatPeriodS, 30);
  EXPECT_EQ(after.HeartbeatMode, "ok");
  EXPECT_FALSE(after.QUICSilent);
}

}  // namespace
}  // namespace vonra::devstack::relay
