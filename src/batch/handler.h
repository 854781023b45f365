// Batch commands: small operations the control side sends through the relay
// ("heartbeat-check", "service-scan", "agent-restart"), each on a stream of
// its own and answered with exactly one reply frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/signal.h"
#include "transport/stream.h"

namespace vonra::batch {

struct BatchCommandRequest {
  std::string Operation;
  int64_t Timeout = 0;  // seconds; accepted, bounds none of the operations

  static constexpr auto JsonFields() {
    return json::Record<BatchCommandRequest>(
        "batch.BatchCommandRequest", json::Field("operation", &BatchCommandRequest::Operation),
        json::Field("timeoutS", &BatchCommandRequest::Timeout));
  }
};

struct ServiceInfo {
  std::string Name;
  int Port = 0;

  static constexpr auto JsonFields() {
    return json::Record<ServiceInfo>("batch.ServiceInfo", json::Field("name", &ServiceInfo::Name),
                                     json::Field("port", &ServiceInfo::Port));
  }
};

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";

struct BatchCommandResponse {
  std::string Operation;
  std::string Status;
  std::string Message;
  // Only "service-scan" has data: its list, [] when nothing was found.
  std::optional<std::vector<ServiceInfo>> Data;

  static constexpr auto JsonFields() {
    return json::Record<BatchCommandResponse>(
        "batch.BatchCommandResponse", json::Field("operation", &BatchCommandResponse::Operation),
        json::Field("status", &BatchCommandResponse::Status),
        json::Field("message", &BatchCommandResponse::Message, json::kOmitEmpty),
        json::Field("data", &BatchCommandResponse::Data, json::kOmitEmpty));
  }
};

// Decodes the request in `payload` (undecoded JSON text), does the operation,
// writes one reply frame and closes the stream on every path. After an
// "agent-restart" reply has been written and the stream closed, fires
// `restart_request` (when given) so that the connection's owner can end the
// connection and start afresh.
void HandleBatchCommand(const std::shared_ptr<transport::Stream>& stream, std::string_view payload,
                        Signal* restart_request = nullptr);

// The reply to "service-scan": a fresh scan of the local services.
BatchCommandResponse handleServiceScan();

}  // namespace vonra::batch
