#include "batch/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "services/scanner.h"
#include "support/output_capture.h"
#include "transport/pipe.h"
#include "transport/tcp.h"
#include "wire/framing.h"

namespace vonra::batch {
namespace {

struct Exchange {
  std::string reply;    // the one frame written back
  bool closed = false;  // the stream ended right after it
  bool restart = false;
  std::string log;
};

Exchange run(std::string_view payload, const services::ScanOptions& scan = {}) {
  support::LogCapture log;
  auto [agent_end, relay_end] = transport::MakePipe();
  Signal restart;
  HandleBatchCommand(agent_end, payload, scan, &restart);
  Exchange out;
  auto frame = wire::ReadFrame(*relay_end);
  EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().Message());
  if (frame) out.reply = *frame;
  char byte;
  auto after = relay_end->Read(std::span(&byte, 1));
  out.closed = !after && after.error().Is(kEOF);
  out.restart = restart.Fired();
  out.log = log.Text();
  return out;
}

TEST(HandleBatchCommand, RepliesToEachOperationExactly) {
  struct Case {
    std::string payload;
    std::string reply;
    std::string log_line;  // "" when no "[batch] op: status" line is expected
  };
  const std::vector<Case> cases = {
      {R"({"operation":"heartbeat-check"})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success"},
      {R"({"operation":"heartbeat-check","timeoutS":0})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success"},
      {R"({"operation":"agent-restart","timeoutS":30})",
       R"({"operation":"agent-restart","status":"success","message":"restart initiated"})",
       "[batch] agent-restart: success"},
      {R"({"operation":"Heartbeat-Check"})",
       R"({"operation":"Heartbeat-Check","status":"error","message":"unknown operation: Heartbeat-Check"})",
       "[batch] \"Heartbeat-Check\": error"},
      {"null", R"({"operation":"","status":"error","message":"unknown operation: "})",
       "[batch] \"\": error"},
      // An operation outside the table is quoted: it cannot forge log lines.
      {R"({"operation":"x\n2026/01/01 00:00:00 [batch] heartbeat-check"})",
       R"({"operation":"x\n2026/01/01 00:00:00 [batch] heartbeat-check","status":"error","message":"unknown operation: x\n2026/01/01 00:00:00 [batch] heartbeat-check"})",
       R"([batch] "x\n2026/01/01 00:00:00 [batch] heartbeat-check": error)"},
      {R"({"OPERATION":"heartbeat-check"})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Exchange ex = run(c.payload);
    EXPECT_EQ(ex.reply, c.reply);
    EXPECT_TRUE(ex.closed);
    EXPECT_NE(ex.log.find(c.log_line + "\n"), std::string::npos) << ex.log;
    EXPECT_EQ(ex.restart, c.payload.find("agent-restart") != std::string::npos);
  }
}

TEST(HandleBatchCommand, UndecodablePayloadGetsInvalidPayloadNamingTheOperationWhenItCan) {
  struct Case {
    std::string payload;
    std::string operation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"operation":"heartbeat-check","timeoutS":"5"})", "heartbeat-check",
       "json: cannot unmarshal string into Go struct field BatchCommandRequest.timeoutS of type "
       "int64"},
      {R"({"timeoutS":"5","operation":"agent-restart"})", "agent-restart", ""},
      {R"({"operation":7})", "", ""},
      {"not json", "", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "", "unexpected end of JSON input"},
      {R"(["heartbeat-check"])", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Exchange ex = run(c.payload);
    EXPECT_EQ(ex.reply, R"({"operation":")" + c.operation +
                            R"(","status":"error","message":"invalid payload"})");
    EXPECT_TRUE(ex.closed);
    EXPECT_FALSE(ex.restart);
    EXPECT_NE(ex.log.find("[batch] unmarshal request: " + c.error), std::string::npos) << ex.log;
    // Only the unmarshal line: no "[batch] op: status" line follows it.
    EXPECT_EQ(ex.log.find(": error\n"), std::string::npos) << ex.log;
  }
}

TEST(HandleBatchCommand, ServiceScanListsWhatAnswersAndSendsAnEmptyListForNothing) {
  auto listener = transport::TCPListener::Listen();
  ASSERT_TRUE(listener.has_value());
  std::uint16_t open_port = (*listener)->Port();
  std::thread acceptor([&] {
    while ((*listener)->Accept()) {
    }
  });
  std::uint16_t closed_port;
  {
    auto probe = transport::TCPListener::Listen();
    ASSERT_TRUE(probe.has_value());
    closed_port = (*probe)->Port();
  }
  // Every built-in service is moved to a port where nothing listens, so the
  // result does not depend on what else runs on this machine.
  services::ScanOptions scan;
  for (const services::Service& s : services::KnownPorts()) {
    scan.overrides.push_back({s.Name, closed_port});
  }

  EXPECT_EQ(
      run(R"({"operation":"service-scan"})", scan).reply,
      R"({"operation":"service-scan","status":"success","message":"scan complete","data":[]})");

  scan.overrides.push_back({"vllm", open_port});
  EXPECT_EQ(
      run(R"({"operation":"service-scan"})", scan).reply,
      R"({"operation":"service-scan","status":"success","message":"scan complete","data":[{"name":"vllm","port":)" +
          std::to_string(open_port) + "}]}");

  (*listener)->Close();
  acceptor.join();
}

TEST(HandleBatchCommand, ABrokenStreamIsLoggedAndTheOperationStillReported) {
  support::LogCapture log;
  auto [agent_end, relay_end] = transport::MakePipe();
  relay_end->Abort();
  HandleBatchCommand(agent_end, R"({"operation":"heartbeat-check"})", {});
  EXPECT_NE(log.Text().find("[batch] write response: "), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("[batch] heartbeat-check: success\n"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace vonra::batch
