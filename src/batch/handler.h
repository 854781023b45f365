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

#include "base/signal.h"
#include "services/scanner.h"
#include "transport/stream.h"
#include "wire/messages.h"

namespace vonra::batch {

// Decodes the request in `payload` (undecoded JSON text), does the operation,
// writes one reply frame and closes the stream on every path. A
// "service-scan" scans with `scan`. After an "agent-restart" reply has been
// written and the stream closed, fires `restart_request` (when given) so that
// the connection's owner can end the connection and start afresh.
void HandleBatchCommand(const std::shared_ptr<transport::Stream>& stream, std::string_view payload,
                        const services::ScanOptions& scan, Signal* restart_request = nullptr);

// The reply to "service-scan": a fresh scan of the local services.
wire::BatchCommandResponse handleServiceScan(const services::ScanOptions& scan);

}  // namespace vonra::batch
