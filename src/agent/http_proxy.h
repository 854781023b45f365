// The HTTP request proxy: a stream of type "http_request" becomes one plain
// HTTP request to a local AI service, named by the relay and found in the
// service table, and the answer streams back on the same stream: a head
// frame with the status and content type, then the raw body as the service
// produces it, then the end of the stream. A request that cannot be served is
// answered with one error frame instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/body_budget.h"
#include "transport/stream.h"

namespace vonra::agent {

// Request bodies up to this size are held in memory; larger ones go to an
// owner-only temporary file while they arrive.
inline constexpr std::uint64_t kBodyMemoryLimit = 4ull << 20;  // 4 MiB
// The largest request body the proxy takes; a larger one is refused. Large
// enough for the uploads the services take (images, documents, small model
// files), small enough that one request cannot take all the room below.
inline constexpr std::uint64_t kMaxRequestBody = 512ull << 20;  // 512 MiB
// The room all request bodies held at once may take, in memory and spool
// files together: what a laptop's temporary folder (often memory) survives.
inline constexpr std::uint64_t kRequestBodyBudget = 1ull << 30;  // 1 GiB

struct HTTPProxyConfig {
  // The local port of a service name.
  std::function<std::optional<int>(std::string_view service)> port_of;
  std::uint64_t body_memory_limit = kBodyMemoryLimit;
  std::uint64_t max_body = kMaxRequestBody;
  // Shared by every request served with this configuration; null: no limit
  // across requests.
  std::shared_ptr<BodyBudget> budget = nullptr;
};

// The proxy of this build: the service table's ports, the limits above and
// one budget for the whole process.
const HTTPProxyConfig& DefaultHTTPProxyConfig();

// Serves one "http_request" stream whose envelope held `payload`; writes
// exactly one reply (a head and the body, or an error frame) and closes the
// stream on every path. The handler of the inbound dispatch table.
void handleHTTPRequest(const std::shared_ptr<transport::Stream>& stream, std::string_view payload);
// The same, with the given ports and limits.
void handleHTTPRequest(const HTTPProxyConfig& config,
                       const std::shared_ptr<transport::Stream>& stream, std::string_view payload);

// Answers {"error": message}, closes the stream and logs the message
// (`logged` instead, when given: the message with what the relay sent in a
// form that cannot forge log lines).
void writeHTTPError(transport::Stream& stream, std::string_view message,
                    std::optional<std::string_view> logged = std::nullopt);

}  // namespace vonra::agent
