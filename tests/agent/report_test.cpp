#include "agent/report.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "agent/pipe_relay.h"
#include "services/scanner.h"
#include "status/status.h"
#include "support/free_port.h"
#include "support/local_service.h"
#include "support/output_capture.h"
#include "wire/framing.h"

namespace vonra::agent {
namespace {

using support::LocalService;

// A relay that records the report it receives and answers with `ack` (none
// when empty: it ends the stream instead).
struct RecordingRelay {
  explicit RecordingRelay(std::string ack)
      : conn([this, ack = std::move(ack)](transport::PipeEnd& s) {
          auto body = wire::ReadFrame(s);
          {
            std::lock_guard lock(mu);
            report = body ? *body : "read failed: " + body.error().Message();
          }
          if (!ack.empty()) (void)wire::WriteFrame(s, ack);
        }) {}

  std::string Report() {
    std::lock_guard lock(mu);
    return report;
  }

  std::mutex mu;
  std::string report;
  testing::PipeRelay conn;
};

// The services the agent tells its status about, and nothing else: the
// test's own, not the process-wide record that other tests write too.
struct ServicesSink final : status::Sink {
  void SetConnecting(std::string_view) override {}
  void SetTransport(std::string_view) override {}
  void SetConnected(std::string_view) override {}
  void SetDisconnected(std::string_view) override {}
  void SetServices(const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    services = names;
  }
  std::vector<std::string> Services() {
    std::lock_guard lock(mu);
    return services;
  }
  std::mutex mu;
  std::vector<std::string> services;
};

// Moves every built-in service to a port where nothing listens, so the
// report holds only what the test starts (`extra`).
services::ScanOptions isolated(const std::vector<services::Service>& extra) {
  const int closed = support::FreePort();
  services::ScanOptions options;
  for (const services::Service& s : services::KnownPorts())
    options.overrides.push_back({s.Name, closed});
  options.overrides.insert(options.overrides.end(), extra.begin(), extra.end());
  return options;
}

TEST(ReportServices, SendsNullForNothingAndTheListOtherwise) {
  LocalService ollama(LocalService::HTTP(200, R"({"version":"0.5.7"})"));
  LocalService vllm("");
  ASSERT_TRUE(ollama.Ok() && vllm.Ok());
  const std::string ollama_port = std::to_string(ollama.Port());
  const std::string vllm_port = std::to_string(vllm.Port());
  struct Case {
    std::vector<services::Service> extra;
    std::string payload;
    std::vector<std::string> names;
    std::string detected;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {{},
       R"({"payload":{"services":null},"type":"service_report"})",
       {},
       "[]",
       "reported 0 service(s) via relay (ok=true)"},
      {{{"vllm", vllm.Port()}, {"ollama", ollama.Port()}},
       R"({"payload":{"services":[{"name":"ollama","port":)" + ollama_port +
           R"(},{"name":"vllm","port":)" + vllm_port + R"(}]},"type":"service_report"})",
       {"ollama", "vllm"},
       "[ollama vllm]",
       "reported 2 service(s) via relay (ok=true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detected);
    ServicesSink sink;
    sink.services = {"stale"};
    support::LogCapture log;
    RecordingRelay relay(R"({"ok":true})");
    reportServices(relay.conn, isolated(c.extra), sink);
    EXPECT_EQ(relay.Report(), c.payload);
    EXPECT_EQ(sink.Services(), c.names);
    EXPECT_NE(log.Text().find("[scanner] detected: " + c.detected + "\n"), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("[scanner] " + c.reported + "\n"), std::string::npos) << log.Text();
  }
}

TEST(ReportServices, FailuresAreLoggedAndTheStatusRecordKeepsTheScan) {
  LocalService vllm("");
  ASSERT_TRUE(vllm.Ok());
  const services::ScanOptions scan = isolated({{"vllm", vllm.Port()}});
  struct Case {
    const char* name;
    std::string ack;
    bool closed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"refused ack", R"({"ok":false})", false,
       "[scanner] reported 1 service(s) via relay (ok=false)\n"},
      {"no ack", "", false, "[scanner] report: no ack: EOF\n"},
      {"ack not JSON", "nope", false, "[scanner] report: no ack: invalid character"},
      {"connection closed", R"({"ok":true})", true, "[scanner] report: open stream: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServicesSink sink;
    support::LogCapture log;
    RecordingRelay relay(c.ack);
    if (c.closed) (void)relay.conn.Close();
    reportServices(relay.conn, scan, sink);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_EQ(sink.Services(), std::vector<std::string>{"vllm"});
  }
}

}  // namespace
}  // namespace vonra::agent
