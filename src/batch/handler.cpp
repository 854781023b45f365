#include "batch/handler.h"

#include "base/log.h"
#include "base/text.h"
#include "relay/messages.h"
#include "services/scanner.h"

namespace vonra::batch {
namespace {

constexpr std::string_view kHeartbeatCheck = "heartbeat-check";
constexpr std::string_view kServiceScan = "service-scan";
constexpr std::string_view kAgentRestart = "agent-restart";

// The operation named by a payload that failed to decode as a whole: a
// decoder that fills what it can (as the control side's does) still gets the
// name when the payload is a JSON object whose "operation" is a string.
std::string operationOf(std::string_view payload) {
  auto value = json::Parse(payload);
  if (!value || value->kind() != json::Value::Kind::kObject) return {};
  std::string operation;
  // Keys match without regard to case and the last one that decodes wins,
  // as in the request record itself.
  for (const json::Member& m : value->Members()) {
    if (!json::detail::EqualFoldKey(m.key, "operation")) continue;
    if (m.value.kind() == json::Value::Kind::kString) operation = m.value.Text();
  }
  return operation;
}

BatchCommandResponse reply(std::string operation, std::string_view status, std::string message) {
  return {std::move(operation), std::string(status), std::move(message), std::nullopt};
}

}  // namespace

BatchCommandResponse handleServiceScan() {
  std::vector<ServiceInfo> data;
  for (const services::Service& s : services::Scan())
    data.push_back({s.Name, s.Port});
  auto response = reply(std::string(kServiceScan), kStatusSuccess, "scan complete");
  response.Data = std::move(data);
  return response;
}

void HandleBatchCommand(const std::shared_ptr<transport::Stream>& stream, std::string_view payload,
                        Signal* restart_request) {
  BatchCommandRequest request;
  if (auto decoded = json::Unmarshal(payload, request); !decoded) {
    Logf("[batch] unmarshal request: {}", decoded.error());
    auto response = reply(operationOf(payload), kStatusError, "invalid payload");
    if (auto written = relay::WriteMsg(*stream, response); !written) {
      Logf("[batch] write response: {}", written.error());
    }
    (void)stream->Close();
    return;
  }

  BatchCommandResponse response;
  if (request.Operation == kHeartbeatCheck) {
    response = reply(request.Operation, kStatusSuccess, "agent is healthy");
  } else if (request.Operation == kServiceScan) {
    response = handleServiceScan();
  } else if (request.Operation == kAgentRestart) {
    response = reply(request.Operation, kStatusSuccess, "restart initiated");
  } else {
    response = reply(request.Operation, kStatusError, "unknown operation: " + request.Operation);
  }

  if (auto written = relay::WriteMsg(*stream, response); !written) {
    Logf("[batch] write response: {}", written.error());
  }
  // An operation of our own table is shown as it is; anything else the relay
  // sent is quoted, so that it cannot start a log line of its own.
  const bool known = response.Status == kStatusSuccess;
  Logf("[batch] {}: {}", known ? request.Operation : Quote(request.Operation), response.Status);
  (void)stream->Close();

  if (request.Operation == kAgentRestart && restart_request != nullptr) restart_request->Fire();
}

}  // namespace vonra::batch
