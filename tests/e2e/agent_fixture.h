// The agent end to end: a `vonra-devstack serve` of the test's own (control
// plane and relay on free loopback ports, heartbeats every second), a
// throw-away home enrolled with it by the built `vonra login`, and `vonra up`
// runs against it. The relay is steered through its admin controls; remote
// users' requests enter at its front door.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "support/background_program.h"
#include "support/file_text.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace vonra::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kBin = VONRA_TEST_BIN_DIR;

using support::ReadText;

// The value found through `keys` in the JSON text as text, or empty.
inline std::string Field(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto value = json::Parse(text);
  if (!value) return {};
  const json::Value* at = &*value;
  for (std::string_view key : keys) {
    if (at->kind() != json::Value::Kind::kObject || (at = at->Find(key)) == nullptr) return {};
  }
  return at->kind() == json::Value::Kind::kString ? at->Text() : std::string(at->Source());
}

class AgentE2E : public ::testing::Test {
 protected:
  // The devstack's extra `serve` options; override to change them.
  virtual std::vector<std::string> ServeOptions() const { return {}; }

  void SetUp() override {
    home_.Apply(support::TestNetworkEnv(state() / "ca.pem"));
    // A build whose `up` is not wired yet has nothing to test here (before
    // enrollment, a wired one fails at once for want of a configuration).
    auto probe = RunVonra({"up"}, Options(10s));
    if (probe.err.find("is not available in this build yet") != std::string::npos) {
      GTEST_SKIP() << "vonra up is not available in this build";
    }
    StartDevstack();
    if (HasFatalFailure()) return;
    DevstackStarted();
    if (HasFatalFailure()) return;
    auto login = RunVonra(
        {"login", "--url", control_url_, "--relay", relay_, "--token", "T", "--name", "e2e"},
        Options());
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
    device_id_ = Field(ReadText(ProgramHome() / ".vonra" / "config.json"), {"deviceId"});
    ASSERT_FALSE(device_id_.empty());
  }

  void StartDevstack() {
    std::vector<std::string> args = {"serve",
                                     "--state",
                                     state().string(),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--relay-listen",
                                     "127.0.0.1:0",
                                     "--wss-listen",
                                     "127.0.0.1:0",
                                     "--admin-listen",
                                     "127.0.0.1:0",
                                     "--heartbeat-period",
                                     "1",
                                     "--token",
                                     "T"};
    for (const std::string& o : ServeOptions())
      args.push_back(o);
    devstack_ = std::make_unique<support::BackgroundProgram>(
        kBin / "vonra-devstack", args, support::ProgramOptions{}, home_.Root() / "devstack");
    ASSERT_TRUE(devstack_->Started())
        << "cannot start vonra-devstack (build it first): " << devstack_->StartError();
    ASSERT_TRUE(support::Eventually([&] {
      return !Field(ReadText(state() / "ports.json"), {"admin", "url"}).empty();
    })) << "vonra-devstack did not start: "
        << devstack_->Output() << devstack_->Errors();
    const std::string ports = ReadText(state() / "ports.json");
    control_url_ = Field(ports, {"controlPlane", "url"});
    relay_ = Field(ports, {"relay", "address"});
    wss_url_ = Field(ports, {"wss", "url"});
    admin_url_ = Field(ports, {"admin", "url"});
    front_url_ = Field(ports, {"frontDoor", "url"});
    admin_key_ = TrimSpace(ReadText(state() / "admin.token"));
  }

  // Called once the devstack runs, before the device logs in: a fixture
  // that puts something between the agent and the relay points relay_ and
  // wss_url_ at it here.
  virtual void DevstackStarted() {}

  // The home folder the programs see (their .vonra folder is in it).
  virtual fs::path ProgramHome() const { return home_.Home(); }

  // How the test runs the built `vonra` with `args`: to its end, or in the
  // background with its output in files in `dir`. A fixture that runs
  // another build of it (the Windows one under Wine) overrides both.
  virtual support::ProgramResult RunVonra(const std::vector<std::string>& args,
                                          const support::ProgramOptions& options) const {
    return support::RunProgram(kBin / "vonra", args, options);
  }
  virtual std::unique_ptr<support::BackgroundProgram> StartVonra(
      const std::vector<std::string>& args, const support::ProgramOptions& options,
      const fs::path& dir) const {
    return std::make_unique<support::BackgroundProgram>(kBin / "vonra", args, options, dir);
  }

  // What the agent's environment holds: the throw-away home, the devstack's
  // CA for the control plane, the relay's WebSocket on its own port, no
  // service overrides of the test's own environment, and agent_env_ last.
  virtual std::map<std::string, std::optional<std::string>> Env() const {
    auto env = baseEnv();
    for (const auto& [name, value] : agent_env_)
      env[name] = value;
    return env;
  }
  std::map<std::string, std::optional<std::string>> baseEnv() const {
    auto env = support::TestNetworkEnv(state() / "ca.pem");
    env.merge(support::EnvChanges{{"HOME", home_.Home().string()},
                                  {"XDG_CONFIG_HOME", home_.ConfigHome().string()},
                                  {"XDG_RUNTIME_DIR", home_.RuntimeDir().string()},
                                  {"VONRA_KEYSTORE", "file"},
                                  {"VONRA_RELAY_WSS_URL", wss_url_},
                                  {"VONRA_SERVICES", std::nullopt},
                                  // vonrad shows its tray only on a bus a test gives it.
                                  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                  // A relay on loopback answers in milliseconds: the tests do not
                                  // wait out the product's 3 s for a silent QUIC endpoint and 5 s
                                  // between connections, except those that check them.
                                  {"VONRA_QUIC_DIAL_LIMIT_MS", "1500"},
                                  {"VONRA_RECONNECT_PAUSE_MS", "500"}});
    return env;
  }

  // How the test runs the programs: in the agent's environment.
  support::ProgramOptions Options(std::chrono::milliseconds timeout = 15s) const {
    support::ProgramOptions options;
    options.env = Env();
    options.timeout = timeout;
    return options;
  }

  // `vonra up` with `args`, in the background; its output in files named `name`.
  std::unique_ptr<support::BackgroundProgram> StartAgent(std::vector<std::string> args = {},
                                                         const std::string& name = "agent") {
    args.insert(args.begin(), "up");
    auto agent = StartVonra(args, Options(), home_.Root() / name);
    EXPECT_TRUE(agent->Started()) << agent->StartError();
    return agent;
  }

  std::string OnlineLine() const {
    return "\u2713 Online  device=" + device_id_ + "  relay=" + relay_ + "\n";
  }

  // One request to the relay's controls, with `body` when not empty; the
  // answer whatever its status.
  Result<http::Response> AdminRequest(const std::string& method, const std::string& target,
                                      std::string body = {}) {
    auto req = http::NewRequest(method, admin_url_ + target, std::move(body));
    if (!req) return Fail(req.error());
    req->headers.push_back({"Authorization", "Bearer " + admin_key_});
    return http::Client({.timeout = 30s}).Do(*req);
  }

  // One request to the relay's controls; the answer's body, or a failure.
  std::string Admin(const std::string& method, const std::string& target) {
    auto resp = AdminRequest(method, target);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << target << ": " << resp->body;
    return resp->body;
  }

  // `vonra-devstack ctl` on the test's devstack, as a person would use it.
  support::ProgramResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"ctl", "--state", state().string()});
    support::ProgramOptions options;
    options.timeout = 15s;
    return support::RunProgram(kBin / "vonra-devstack", args, options);
  }

  // This device's entry in the relay's list of registered sessions, or empty.
  std::string RelaySession() {
    const std::string body = Admin("GET", "/admin/status");  // Source() views point into it
    auto status = json::Parse(body);
    const json::Value* devices = status ? status->Find("devices") : nullptr;
    if (devices == nullptr) return {};
    std::string last;
    for (const json::Value& d : devices->Items()) {
      if (Field(d.Source(), {"deviceId"}) == device_id_) last = std::string(d.Source());
    }
    return last;
  }

  // The control plane's word for this device: "online" or "offline".
  std::string ControlPlaneStatus() {
    auto req = http::NewRequest("GET", control_url_ + "/v1/devices?orgId=org-local");
    EXPECT_TRUE(req);
    if (!req) return {};
    auto resp = http::Client({.timeout = 10s}).Do(*req);
    if (!resp) return {};
    auto list = json::Parse(resp->body);
    const json::Value* devices = list ? list->Find("devices") : nullptr;
    if (devices == nullptr) return {};
    for (const json::Value& d : devices->Items()) {
      if (Field(d.Source(), {"id"}) == device_id_) return Field(d.Source(), {"status"});
    }
    return {};
  }

  fs::path state() const { return home_.Root() / "state"; }

  support::TempHome home_;
  std::unique_ptr<support::BackgroundProgram> devstack_;
  std::string control_url_;
  std::string relay_;
  std::string wss_url_;
  std::string admin_url_;
  std::string admin_key_;
  std::string front_url_;  // "http://127.0.0.1:<port>", the front door
  std::string device_id_;
  // Variables the test adds to (or, with nullopt, removes from) the agent's
  // environment.
  std::map<std::string, std::optional<std::string>> agent_env_;
};

}  // namespace vonra::e2e
