#include "batch/handler.h"

#include "base/log.h"
#include "base/text.h"
#include "services/scanner.h"
#include "wire/messages.h"

namespace vonra::batch {
namespace {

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

wire::BatchCommandResponse reply(std::string operation, std::string_view status,
                                 std::string message) {
  return {std::move(operation), std::string(status), std::move(message), std::nullopt};
}

}  // namespace

wire::BatchCommandResponse handleServiceScan(const services::ScanOptions& scan) {
  std::vector<wire::ServiceInfo> data;
  for (const services::Service& s : services::Scan(scan))
    data.push_back({s.Name, s.Port});
  auto response = reply(std::string(wire::kOpServiceScan), wire::kStatusSuccess, "scan complete");
  response.Data = std::move(data);
  return response;
}

void HandleBatchCommand(const std::shared_ptr<transport::Stream>& stream, std::string_view payload,
                        const services::ScanOptions& scan, Signal* restart_request) {
  wire::BatchCommandRequest request;
  if (auto decoded = json::Unmarshal(payload, request); !decoded) {
    Logf("[batch] unmarshal request: {}", decoded.error());
    auto response = reply(operationOf(payload), wire::kStatusError, "invalid payload");
    if (auto written = wire::WriteMsg(*stream, response); !written) {
      Logf("[batch] write response: {}", written.error());
    }
    (void)stream->Close();
    return;
  }

  wire::BatchCommandResponse response;
  if (request.Operation == wire::kOpHeartbeatCheck) {
    response = reply(request.Operation, wire::kStatusSuccess, "agent is healthy");
  } else if (request.Operation == wire::kOpServiceScan) {
    response = handleServiceScan(scan);
  } else if (request.Operation == wire::kOpAgentRestart) {
    response = reply(request.Operation, wire::kStatusSuccess, "restart initiated");
  } else {
    response =
        reply(request.Operation, wire::kStatusError, "unknown operation: " + request.Operation);
  }

  if (auto written = wire::WriteMsg(*stream, response); !written) {
    Logf("[batch] write response: {}", written.error());
  }
  // An operation of our own table is shown as it is; anything else the relay
  // sent is quoted, so that it cannot start a log line of its own.
  const bool known = response.Status == wire::kStatusSuccess;
  Logf("[batch] {}: {}", known ? request.Operation : Quote(request.Operation), response.Status);
  (void)stream->Close();

  if (request.Operation == wire::kOpAgentRestart && restart_request != nullptr)
    restart_request->Fire();
}

}  // namespace vonra::batch
