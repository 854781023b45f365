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

#include "transport/stream.h"

namespace vonra::agent {

// Request bodies up to this size are held in memory; larger ones go to an
// owner-only temporary file while they arrive.
inline constexpr std::uint64_t kBodyMemoryLimit = 4ull << 20;  // 4 MiB
// The largest request body the proxy takes; a larger one is refused.
inline constexpr std::uint64_t kMaxRequestBody = 8ull << 30;  // 8 GiB

struct HTTPProxyConfig {
  // The local port of a service name.
  std::function<std::optional<int>(std::string_view service)> port_of;
  std::uint64_t body_memory_limit = kBodyMemoryLimit;
  std::uint64_t max_body = kMaxRequestBody;
};

// The proxy of this build: the service table's ports and the limits above.
const HTTPProxyConfig& DefaultHTTPProxyConfig();

// Serves one "http_request" stream whose envelope held `payload`; writes
// exactly one reply (a head and the body, or an error frame) and closes the
// stream on every path. The handler of the inbound dispatch table.
void handleHTTPRequest(const std::shared_ptr<transport::Stream>& stream, std::string_view payload);
// The same, with the given ports and limits.
void handleHTTPRequest(const HTTPProxyConfig& config,
                       const std::shared_ptr<transport::Stream>& stream, std::string_view payload);

// Answers {"error": message}, closes the stream and logs the message.
void writeHTTPError(transport::Stream& stream, std::string_view message);

}  // namespace vonra::agent
