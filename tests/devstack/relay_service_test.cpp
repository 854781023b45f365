// The devstack relay's message handling, driven by the agent's own client
// code over both real endpoints (QUIC, and yamux over WSS) with certificates
// the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/session.h"
#include "base/build_settings.h"
#include "relay/quic_endpoint.h"
#include "relay/service.h"
#include "relay/wss_endpoint.h"
#include "support/certs.h"
#include "support/poll.h"
#include "transport/quic/quic.h"
#include "transport/wss/yamux_conn.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace vonra::devstack::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kDeadline = 10s;

struct Presence {
  std::string device_id;
  bool online;
  bool operator==(const Presence&) const = default;
};

// One exchange as the agent makes it: an envelope out, one reply frame back.
template <typename Reply>
Result<Reply> exchange(transport::DeviceConn& conn, std::string_view type, json::Value payload) {
  auto stream = conn.OpenStreamSync(Context::Background().WithTimeout(kDeadline));
  if (!stream) return Fail(stream.error());
  struct Closer {
    transport::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**stream};
  if (auto r = wire::WriteMsg(**stream, wire::MakeEnvelope(type, std::move(payload))); !r) {
    return Fail(r.error());
  }
  Reply reply;
  if (auto r = wire::ReadMsg(**stream, reply); !r) return Fail(r.error());
  return reply;
}

struct Ack {
  bool OK = false;
  std::string Error;
  static constexpr auto JsonFields() {
    return json::Record<Ack>("test.Ack", json::Field("ok", &Ack::OK),
                             json::Field("error", &Ack::Error));
  }
};

json::Value heartbeatPayload(std::string_view device, std::string_view token) {
  return json::Value::Map(
      {{"deviceId", device}, {"sessionToken", token}, {"timestampMs", int64_t{1700000000000}}});
}

// The relay service behind both endpoints, and devices that dial them.
class RelayServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>(
        ServiceSettings{.heartbeat_period_s = 7,
                        // Sessions end on threads of their own, possibly after
                        // the test: the log they write to outlives the fixture.
                        .on_presence =
                            [log = presence_log_](const auto& id, bool on) {
                              std::lock_guard lock(log->mu);
                              log->entries.push_back({id, on});
                            },
                        .device_org = [](const std::string& id) -> std::optional<std::string> {
                          if (id == "dev-unknown") return std::nullopt;
                          return id == "dev-other-org" ? "org-b" : "org-a";
                        }});
    auto quic = QUICEndpoint::Start({.listen = "127.0.0.1:0",
                                     .cert_pem = relay_.PEM(),
                                     .key_pem = relay_.key.PEM(),
                                     .client_ca_pem = ca_.PEM(),
                                     .on_session = [this](auto s) { service_->Serve(s, "quic"); }});
    ASSERT_TRUE(quic) << quic.error().Message();
    quic_ = std::move(*quic);
    auto wss = WSSEndpoint::Start({.listen = "127.0.0.1:0",
                                   .cert_pem = relay_.PEM(),
                                   .key_pem = relay_.key.PEM(),
                                   .client_ca_pem = ca_.PEM(),
                                   .on_session = [this](auto s) { service_->Serve(s, "wss"); }});
    ASSERT_TRUE(wss) << wss.error().Message();
    wss_ = std::move(*wss);
  }

  void TearDown() override {
    if (quic_) quic_->Stop();
    if (wss_) wss_->Stop();
  }

  // A connection of `device` over the test's transport: an agent's
  // ("vonra/1"), or with `ssh` the ssh command's ("vonra/ssh").
  std::shared_ptr<transport::DeviceConn> dial(const std::string& device, bool ssh = false) {
    const support::Cert& cert = certs_.try_emplace(device, issueDevice(device)).first->second;
    if (GetParam() == "quic") {
      auto conn = transport::DialQUIC(
          Context::Background().WithTimeout(kDeadline), quic_->Address(),
          {.chain_der = {cert.DER()},
           .key_der = cert.key.PKCS8DER(),
           .roots_der = {ca_.Certificate().DER()},
           .alpn = {std::string(ssh ? wire::kSSHProtocol : wire::kAgentProtocol)}},
          ssh ? transport::DefaultSettings() : transport::AgentSettings());
      EXPECT_TRUE(conn) << conn.error().Message();
      return conn ? transport::WrapQUIC(*conn) : nullptr;
    }
    const transport::wss::TLSClientConfig tls{cert.PEM(), cert.key.PEM(support::KeyForm::kPKCS8),
                                              ca_.PEM()};
    std::string url = wss_->AgentURL();
    if (ssh) url.replace(url.rfind("/agent"), 6, "/ssh");
    auto conn = transport::DialWSS(Context::Background(), url,
                                   ssh ? wire::kSSHProtocol : wire::kAgentProtocol, tls);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? *conn : nullptr;
  }
  std::shared_ptr<transport::DeviceConn> dialSSH(const std::string& device) {
    return dial(device, /*ssh=*/true);
  }

  support::Cert issueDevice(const std::string& device) const {
    return ca_.Issue({.common_name = device, .client = true});
  }

  static config::Config configOf(const std::string& device) {
    return {.DeviceID = device, .OrganizationID = "org-local", .ControlURL = "", .RelayURL = ""};
  }

  Result<agent::Registration> registerAs(transport::DeviceConn& conn, const std::string& device) {
    return agent::registerDevice(Context::Background(), conn, configOf(device), "host-a");
  }

  std::vector<Presence> presence() {
    std::lock_guard lock(presence_log_->mu);
    return presence_log_->entries;
  }

  support::CA ca_ = support::CA::Create("Devstack CA");
  support::Cert relay_ = ca_.Issue({.common_name = "relay",
                                    .dns_names = {"localhost"},
                                    .ip_addresses = {"127.0.0.1"},
                                    .server = true});
  std::map<std::string, support::Cert> certs_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<QUICEndpoint> quic_;
  std::unique_ptr<WSSEndpoint> wss_;
  struct PresenceLog {
    std::mutex mu;
    std::vector<Presence> entries;
  };
  std::shared_ptr<PresenceLog> presence_log_ = std::make_shared<PresenceLog>();
};

INSTANTIATE_TEST_SUITE_P(Transports, RelayServiceTest, ::testing::Values("quic", "wss"),
                         [](const auto& info) { return info.param; });

TEST_P(RelayServiceTest, RegisterHeartbeatAndServiceReportOverOneSession) {
  auto conn = dial("dev-1");
  ASSERT_TRUE(conn);
  auto reg = registerAs(*conn, "dev-1");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->interval_s, 7);
  EXPECT_EQ(reg->session_token.size(), 32u);
  EXPECT_EQ(presence(), (std::vector<Presence>{{"dev-1", true}}));

  auto online = service_->Online();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].DeviceID, "dev-1");
  EXPECT_EQ(online[0].Transport, GetParam());
  EXPECT_EQ(online[0].Hostname, "host-a");
  EXPECT_EQ(online[0].AgentVersion, build::kVersion);

  ASSERT_TRUE(agent::sendHeartbeat(*conn, "dev-1", reg->session_token));
  ASSERT_TRUE(agent::sendHeartbeat(*conn, "dev-1", reg->session_token));
  EXPECT_EQ(service_->Online().at(0).Heartbeats, 2);

  auto ack =
      exchange<Ack>(*conn, "service_report",
                    json::Value::Map({{"services", json::Value::Array({json::Value::Map(
                                                       {{"name", "ollama"}, {"port", 11434}})})}}));
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_TRUE(ack->OK);
  auto services = service_->Online().at(0).Services;
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].Name, "ollama");
  EXPECT_EQ(services[0].Port, 11434);

  // The session's end takes the device offline.
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(support::Eventually([&] { return service_->Online().empty(); }));
  EXPECT_TRUE(support::Eventually([&] { return presence().size() == 2; }));
  EXPECT_EQ(presence(), (std::vector<Presence>{{"dev-1", true}, {"dev-1", false}}));
}

TEST_P(RelayServiceTest, HeartbeatAnswersFollowTheModeAndCheckTheSession) {
  auto conn = dial("dev-1");
  ASSERT_TRUE(conn);
  auto reg = registerAs(*conn, "dev-1");
  ASSERT_TRUE(reg) << reg.error().Message();

  struct Case {
    std::string name;
    HeartbeatMode mode;
    std::string hint;
    std::string device;
    std::string token;  // "<session>": the registered one
    wire::HeartbeatResponse want;
  };
  const std::string session = "<session>";
  const std::vector<Case> cases = {
      {"ok", HeartbeatMode::kOK, "", "dev-1", session, {true, "", false, false}},
      {"reject",
       HeartbeatMode::kReject,
       "relay restarting",
       "dev-1",
       session,
       {false, "relay restarting", false, false}},
      {"force-upgrade",
       HeartbeatMode::kForceUpgrade,
       "",
       "dev-1",
       session,
       {true, "", false, true}},
      {"update-available",
       HeartbeatMode::kUpdateAvailable,
       "",
       "dev-1",
       session,
       {true, "", true, false}},
      // Whatever the mode, a token the relay did not hand out is refused.
      {"wrong token",
       HeartbeatMode::kForceUpgrade,
       "",
       "dev-1",
       "0123",
       {false, "unknown session \u2014 register again", false, false}},
      {"no token",
       HeartbeatMode::kOK,
       "",
       "dev-1",
       "",
       {false, "unknown session \u2014 register again", false, false}},
      {"other device",
       HeartbeatMode::kOK,
       "",
       "dev-2",
       session,
       {false, "unknown session \u2014 register again", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetHeartbeatMode(c.mode, c.hint);
    auto got = exchange<wire::HeartbeatResponse>(
        *conn, "heartbeat",
        heartbeatPayload(c.device, c.token == session ? reg->session_token : c.token));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->OK, c.want.OK);
    EXPECT_EQ(got->ReconnectHint, c.want.ReconnectHint);
    EXPECT_EQ(got->UpdateAvailable, c.want.UpdateAvailable);
    EXPECT_EQ(got->ForceUpgrade, c.want.ForceUpgrade);
  }

  // The agent turns a rejection into the error that ends its connection.
  service_->SetHeartbeatMode(HeartbeatMode::kReject, "go away");
  auto rejected = agent::sendHeartbeat(*conn, "dev-1", reg->session_token);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message(), "relay rejected heartbeat \u2014 reconnect hint: go away");
}

// Silent: the relay takes the heartbeat and never answers. Its stream stays
// open while the connection's other exchanges go on, and ends unanswered
// when the agent ends its side.
TEST_P(RelayServiceTest, SilentModeHoldsHeartbeatsUnanswered) {
  auto conn = dial("dev-1");
  ASSERT_TRUE(conn);
  auto reg = registerAs(*conn, "dev-1");
  ASSERT_TRUE(reg) << reg.error().Message();
  service_->SetHeartbeatMode(HeartbeatMode::kSilent);
  auto held = conn->OpenStreamSync(Context::Background().WithTimeout(kDeadline));
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(wire::WriteMsg(
      **held, wire::MakeEnvelope("heartbeat", heartbeatPayload("dev-1", reg->session_token))));
  ASSERT_TRUE(support::Eventually([&] { return service_->Online().at(0).Heartbeats == 1; }));

  auto ack = exchange<Ack>(*conn, "service_report",
                           json::Value::Map({{"services", json::Value::Array({})}}));
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_TRUE(ack->OK);

  ASSERT_TRUE((*held)->Close());
  auto reply = wire::ReadFrame(**held);
  ASSERT_FALSE(reply) << "answered: " << *reply;
  EXPECT_TRUE(reply.error().Is(kEOF)) << reply.error().Message();
  EXPECT_EQ(HeartbeatModeName(HeartbeatMode::kSilent), "silent");
  EXPECT_EQ(ParseHeartbeatMode("silent"), HeartbeatMode::kSilent);
}

TEST_P(RelayServiceTest, RefusesWhatTheSessionMayNotSay) {
  auto conn = dial("dev-1");
  ASSERT_TRUE(conn);

  // A report before registration is not taken.
  auto early = exchange<Ack>(*conn, "service_report",
                             json::Value::Map({{"services", json::Value::Array({})}}));
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_FALSE(early->OK);

  // A connection speaks only for the device its certificate names: no reply,
  // no registration.
  auto other = registerAs(*conn, "dev-2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kEOF)) << other.error().Message();

  // Messages the relay sends, not receives, and unknown ones: the stream is
  // closed unanswered.
  for (std::string type : {"http_request", "Register", "nonsense"}) {
    SCOPED_TRACE(type);
    auto got = exchange<Ack>(*conn, type, json::Value::Map({}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kEOF)) << got.error().Message();
  }
  EXPECT_TRUE(service_->Online().empty());
  EXPECT_TRUE(presence().empty());

  // The session is still good for a proper registration.
  EXPECT_TRUE(registerAs(*conn, "dev-1"));
}

TEST_P(RelayServiceTest, DeviceStaysOnlineUntilItsLastSessionEnds) {
  // An agent that reconnects registers anew before the relay has seen the
  // old connection end.
  auto first = dial("dev-1");
  auto second = dial("dev-1");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(registerAs(*first, "dev-1"));
  ASSERT_TRUE(registerAs(*second, "dev-1"));
  EXPECT_EQ(service_->Online().size(), 2u);

  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(support::Eventually([&] { return service_->Online().size() == 1; }));
  EXPECT_EQ(presence(), (std::vector<Presence>{{"dev-1", true}}));

  ASSERT_TRUE(second->Close());
  ASSERT_TRUE(support::Eventually([&] { return presence().size() == 2; }));
  EXPECT_EQ(presence().back(), (Presence{"dev-1", false}));
}

TEST_P(RelayServiceTest, DropClosesOnlyThatDevicesConnection) {
  auto one = dial("dev-1");
  auto two = dial("dev-2");
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(registerAs(*one, "dev-1"));
  ASSERT_TRUE(registerAs(*two, "dev-2"));

  EXPECT_EQ(service_->Drop("dev-1"), 1u);
  EXPECT_TRUE(one->Done().WaitFor(kDeadline));
  ASSERT_TRUE(support::Eventually([&] { return service_->Online().size() == 1; }));
  EXPECT_EQ(service_->Online().at(0).DeviceID, "dev-2");
  EXPECT_FALSE(two->Done().Fired());
  EXPECT_TRUE(
      agent::sendHeartbeat(*two, "dev-2", "wrong").error().Message().ends_with("register again"));

  EXPECT_EQ(service_->Drop("dev-9"), 0u);
}

TEST_P(RelayServiceTest, RegistrationHandsOutTheCurrentPeriod) {
  service_->SetHeartbeatPeriod(1);
  auto conn = dial("dev-1");
  ASSERT_TRUE(conn);
  auto reg = registerAs(*conn, "dev-1");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->interval_s, 1);

  // The agent's own default applies when the relay hands out none.
  service_->SetHeartbeatPeriod(0);
  auto again = registerAs(*conn, "dev-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->interval_s, agent::kDefaultHeartbeatS);
  EXPECT_NE(again->session_token, reg->session_token);
  EXPECT_EQ(presence().size(), 1u) << "registering again on one session is no new presence";
}

TEST_P(RelayServiceTest, SSHDialsAreRefusedWithTextsTheCommandRecognises) {
  // dev-2 is enrolled in the dialler's organisation but has no agent online.
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"dev-unknown", "device dev-unknown not found"},
      {"dev-other-org", "access denied: not in the same org"},
      {"dev-2", "device is not online \u2014 run vonra up on it"},
      {"", "device not found: the dial names no device"},
  };
  auto conn = dialSSH("dev-1");
  ASSERT_TRUE(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto ack = exchange<Ack>(*conn, "ssh_dial", json::Value::Map({{"deviceId", c.target}}));
    ASSERT_TRUE(ack) << ack.error().Message();
    EXPECT_FALSE(ack->OK);
    EXPECT_EQ(ack->Error, c.error);
  }

  // Registering is for agents; on an ssh session the stream is just closed.
  auto reg = registerAs(*conn, "dev-1");
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().Is(kEOF)) << reg.error().Message();
  EXPECT_TRUE(service_->Online().empty());
  EXPECT_EQ(service_->Drop("dev-1"), 0u) << "only agent connections are dropped";
}

TEST_P(RelayServiceTest, SSHDialIsJoinedToAnSSHRequestOfTheTargetsAgent) {
  auto agent_conn = dial("dev-2");
  ASSERT_TRUE(agent_conn);
  ASSERT_TRUE(registerAs(*agent_conn, "dev-2"));
  // The target's agent: answers each byte it gets in upper case, and ends
  // its direction when the relay ends its own.
  std::string seen_type;
  std::thread agent([&] {
    auto stream = agent_conn->AcceptStream(Context::Background().WithTimeout(kDeadline));
    if (!stream) return;
    wire::Envelope env;
    if (!wire::ReadMsg(**stream, env)) return;
    seen_type = env.Type;
    char buf[256];
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i)
        buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
      if (!(*stream)->Write({buf, *n})) break;
    }
    (void)(*stream)->Close();
  });

  auto conn = dialSSH("dev-1");
  ASSERT_TRUE(conn);
  auto stream = conn->OpenStreamSync(Context::Background().WithTimeout(kDeadline));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(wire::WriteMsg(
      **stream, wire::MakeEnvelope("ssh_dial", json::Value::Map({{"deviceId", "dev-2"}}))));
  Ack ack;
  ASSERT_TRUE(wire::ReadMsg(**stream, ack));
  EXPECT_TRUE(ack.OK) << ack.Error;
  ASSERT_TRUE((*stream)->Write("ssh-2.0-hello"));
  ASSERT_TRUE((*stream)->Close());
  std::string back;
  char buf[256];
  for (;;) {
    auto n = (*stream)->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(kEOF)) << n.error().Message();
      break;
    }
    back.append(buf, *n);
  }
  agent.join();
  EXPECT_EQ(seen_type, "ssh_request");
  EXPECT_EQ(back, "SSH-2.0-HELLO");
}

}  // namespace
}  // namespace vonra::devstack::relay
