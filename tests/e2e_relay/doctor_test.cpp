// `vonra doctor` against the devstack with one link broken at a time: the
// control plane, UDP and the WebSocket reached through labs of the test's
// own that can reject, a local Ollama that hangs or holds its streamed
// answer back, no SSH server, an expired certificate. Each time the report
// must name the broken link and say what to do, and the exit status must
// say whether something needed broke.
#include <gmock/gmock.h>

#include <atomic>

#include "e2e/agent_fixture.h"
#include "json/json.h"
#include "keystore/keystore.h"
#include "support/certs.h"
#include "support/free_port.h"
#include "support/http_test_server.h"
#include "support/net_lab.h"
#include "support/sshd.h"
#include "wire/protocol.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;

// An Ollama on a port of the test's own: its identity, one loaded model,
// and a generation that streams, comes all at once, or never comes.
class DoctorOllama {
 public:
  enum class Mode { kStreams, kBuffers, kHangs };

  DoctorOllama()
      : server_(
            [this](const support::SeenRequest& r, support::TestServer::Conn& c) { serve(r, c); }) {}

  void SetMode(Mode mode) { mode_ = mode; }
  std::uint16_t Port() const { return server_.Port(); }
  std::vector<support::SeenRequest> Requests() { return server_.Requests(); }

 private:
  static constexpr std::string_view kLines[] = {R"({"model":"tiny:1b","response":"O","done":false})"
                                                "\n",
                                                R"({"model":"tiny:1b","response":"K","done":false})"
                                                "\n",
                                                R"({"model":"tiny:1b","response":"","done":true})"
                                                "\n"};

  void serve(const support::SeenRequest& r, support::TestServer::Conn& c) {
    if (mode_ == Mode::kHangs) {
      // Takes the connection and says nothing until the client gives up.
      while (!server_.Stopping() && !c.WaitForClose(std::chrono::milliseconds(100))) {
      }
      return;
    }
    if (r.target == "/api/version") {
      c.Respond(200, "Content-Type: application/json\r\n", R"({"version":"0.5.1"})");
    } else if (r.target == "/api/ps") {
      c.Respond(200, "Content-Type: application/json\r\n",
                R"({"models":[{"name":"tiny:1b","model":"tiny:1b"}]})");
    } else if (r.method == "POST" && r.target == "/api/generate") {
      if (mode_ == Mode::kBuffers) {
        std::string all;
        for (std::string_view line : kLines)
          all += line;
        c.Respond(200, "Content-Type: application/x-ndjson\r\n", all);
        return;
      }
      c.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      for (std::string_view line : kLines) {
        c.Write(Chunk(line));
        // The model takes its time over each token.
        if (c.WaitForClose(std::chrono::milliseconds(200))) return;
      }
      c.Write("0\r\n\r\n");
    } else {
      c.Respond(404, "", "404 page not found");
    }
  }

  static std::string Chunk(std::string_view data) {
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }

  std::atomic<Mode> mode_{Mode::kStreams};
  support::TestServer server_;
};

// One check of the JSON report.
struct Seen {
  std::string status;
  std::string detail;
  std::string remedy;
};

class DoctorE2E : public AgentE2E {
 public:
  // The agent is enrolled with labs in front of the control plane, the QUIC
  // endpoint and the WebSocket, so that each can be made to refuse.
  void DevstackStarted() override {
    const std::string ports = ReadText(state() / "ports.json");
    auto udp = support::UDPLab::Start(relay_);
    ASSERT_TRUE(udp) << udp.error().Message();
    udp_ = std::move(*udp);
    auto wss = support::TCPLab::Start(Field(ports, {"wss", "address"}));
    ASSERT_TRUE(wss) << wss.error().Message();
    wss_ = std::move(*wss);
    auto control = support::TCPLab::Start(Field(ports, {"controlPlane", "address"}));
    ASSERT_TRUE(control) << control.error().Message();
    control_ = std::move(*control);
    relay_ = udp_->Address();
    wss_url_ = "wss://" + wss_->Address() + std::string(wire::kAgentWSSPath);
    control_url_ = "https://" + control_->Address();
  }

  void SetUp() override {
    AgentE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every known service on a port of the test's own: Ollama on the
    // fixture's, the others where nothing listens, so that whatever runs
    // on this machine's real ports stays out of the report.
    const std::string closed = std::to_string(support::FreePort());
    std::string services = "ollama:" + std::to_string(ollama_.Port());
    for (const char* name : {"lmstudio", "comfyui", "jupyter", "open-webui", "workspace"})
      services += std::string(",") + name + ":" + closed;
    agent_env_["VONRA_SERVICES"] = services;
    agent_env_["VONRA_SSH_ADDR"] = "127.0.0.1:" + closed;
  }

 protected:
  support::ProgramResult Doctor(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "doctor");
    return RunVonra(args, Options(60s));
  }

  // The checks of a JSON report by name.
  static std::map<std::string, Seen> Checks(const std::string& report) {
    std::map<std::string, Seen> out;
    auto value = json::Parse(report);
    const json::Value* checks = value ? value->Find("checks") : nullptr;
    if (checks == nullptr) return out;
    for (const json::Value& c : checks->Items()) {
      out[Field(c.Source(), {"name"})] = {Field(c.Source(), {"status"}),
                                          Field(c.Source(), {"detail"}),
                                          Field(c.Source(), {"remedy"})};
    }
    return out;
  }

 public:
  // Replaces the device's certificate and key in its store with `cert`.
  void StoreCertificate(const support::Cert& cert) {
    const fs::path file = ProgramHome() / ".vonra" / "certs" / "bundle.json";
    keystore::Bundle bundle;
    ASSERT_TRUE(json::Unmarshal(ReadText(file), bundle));
    bundle.CertPEM = cert.PEM();
    bundle.KeyPEM = cert.key.PEM(support::KeyForm::kPKCS8);
    auto text = json::Marshal(bundle);
    ASSERT_TRUE(text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *text;
  }

  DoctorOllama ollama_;
  std::unique_ptr<support::UDPLab> udp_;
  std::unique_ptr<support::TCPLab> wss_;
  std::unique_ptr<support::TCPLab> control_;
};

TEST_F(DoctorE2E, EveryLinkWorkingPassesWithATimedLineEach) {
  support::SSHD sshd(home_.Root() / "sshd");
  if (sshd.Unavailable().empty()) {
    ASSERT_TRUE(sshd.Running()) << sshd.Problem();
    agent_env_["VONRA_SSH_ADDR"] = sshd.Address();
  }
  auto json_run = Doctor({"--json"});
  EXPECT_EQ(json_run.exit_code, 0) << json_run.out << json_run.err;
  auto checks = Checks(json_run.out);
  for (const char* name :
       {"configuration", "credentials", "certificate", "control plane", "clock", "version", "proxy",
        "relay (QUIC)", "relay (WSS)", "services", "service ollama", "ollama streaming"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(checks[name].status, "ok") << checks[name].detail << "\n" << json_run.out;
  }
  EXPECT_THAT(checks["certificate"].detail, HasSubstr("expires in "));
  if (sshd.Unavailable().empty()) {
    EXPECT_EQ(checks["ssh server"].status, "ok") << checks["ssh server"].detail;
    EXPECT_THAT(checks["ssh server"].detail, HasSubstr("SSH-2.0-"));
  }
  // The streaming check asked the model already loaded, for a few tokens.
  bool asked = false;
  for (const support::SeenRequest& r : ollama_.Requests()) {
    asked |= r.method == "POST" && r.target == "/api/generate";
    EXPECT_THAT(r.target, ::testing::Not(HasSubstr("pull")));
  }
  EXPECT_TRUE(asked);

  auto text_run = Doctor();
  EXPECT_EQ(text_run.exit_code, 0) << text_run.out << text_run.err;
  EXPECT_THAT(text_run.out, HasSubstr("relay (QUIC) \u2014 handshake with " + relay_ + " in "));
  EXPECT_THAT(text_run.out, HasSubstr("Everything needed works"));
}

// One broken link at a time: what the report must say of it.
struct Breakage {
  std::string what;
  std::function<void(DoctorE2E&)> apply;
  std::string check;   // the check that names it
  std::string status;  // "fail" or "warn"
  std::string detail;  // part of what it says
  std::string remedy;  // part of what it says to do
  int exit_code;       // 1 when something needed broke
};

class DoctorBreakage : public DoctorE2E, public ::testing::WithParamInterface<Breakage> {};

TEST_P(DoctorBreakage, NamesTheBrokenLinkAndTheRemedy) {
  const Breakage& b = GetParam();
  b.apply(*this);
  if (HasFatalFailure()) return;
  auto run = Doctor({"--json"});
  EXPECT_EQ(run.exit_code, b.exit_code) << run.out << run.err;
  auto checks = Checks(run.out);
  const Seen& seen = checks[b.check];
  EXPECT_EQ(seen.status, b.status) << run.out;
  EXPECT_THAT(seen.detail, HasSubstr(b.detail)) << run.out;
  EXPECT_THAT(seen.remedy, HasSubstr(b.remedy)) << run.out;

  // The text form shows the same under its mark, the remedy indented below.
  auto text = Doctor();
  const std::string mark = b.status == "fail" ? "\u2717 " : "! ";
  EXPECT_THAT(text.out, HasSubstr(mark + b.check + " \u2014 ")) << text.out;
  EXPECT_THAT(text.out, HasSubstr("\n    \u2192 " + seen.remedy + "\n")) << text.out;
}

INSTANTIATE_TEST_SUITE_P(
    Links, DoctorBreakage,
    ::testing::Values(
        Breakage{"ControlPlaneDown", [](DoctorE2E& t) { ASSERT_TRUE(t.control_->SetReject(true)); },
                 "control plane", "fail", "cannot reach it", "network and proxy settings", 1},
        Breakage{"QUICBlocked", [](DoctorE2E& t) { ASSERT_TRUE(t.udp_->SetReject(true)); },
                 "relay (QUIC)", "warn", "the agent uses the WebSocket instead",
                 "allow outgoing UDP", 0},
        Breakage{"WSSBlocked", [](DoctorE2E& t) { ASSERT_TRUE(t.wss_->SetReject(true)); },
                 "relay (WSS)", "warn", "no fallback where UDP is blocked", "allow outgoing TCP",
                 0},
        Breakage{"BothTransportsBlocked",
                 [](DoctorE2E& t) {
                   ASSERT_TRUE(t.udp_->SetReject(true));
                   ASSERT_TRUE(t.wss_->SetReject(true));
                 },
                 "relay (WSS)", "fail", "wss dial", "allow outgoing TCP", 1},
        Breakage{"ServiceNotAnswering",
                 [](DoctorE2E& t) { t.ollama_.SetMode(DoctorOllama::Mode::kHangs); },
                 "service ollama", "fail", "got no answer", "restart ollama", 1},
        Breakage{"ServiceBuffersItsStream",
                 [](DoctorE2E& t) { t.ollama_.SetMode(DoctorOllama::Mode::kBuffers); },
                 "ollama streaming", "warn", "all at once", "holds streamed answers back", 0},
        Breakage{"SSHServerAbsent", [](DoctorE2E&) {}, "ssh server", "warn", "nothing answers",
                 "start an SSH server", 0},
        Breakage{"CertificateExpired",
                 [](DoctorE2E& t) {
                   auto ca = support::CA::Create("Elsewhere");
                   t.StoreCertificate(ca.Issue({.common_name = "expired",
                                                .not_before = -std::chrono::hours(24 * 40),
                                                .not_after = -std::chrono::hours(24 * 3),
                                                .client = true}));
                 },
                 "certificate", "fail", "expired on", "vonra login", 1}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return info.param.what; });

}  // namespace
}  // namespace vonra::e2e
