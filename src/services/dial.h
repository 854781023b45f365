// Outgoing TCP connections whose connection time is bounded: the scanner's
// port probes and the SSH bridge's connection to the local SSH server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "transport/tcp.h"

namespace vonra::services {

// Connects to `host`:`port`. A host name is resolved by the system and its
// addresses are tried in turn until one accepts; the whole attempt ends after
// `timeout`. Errors read "dial tcp 127.0.0.1:22: connect: connection
// refused", "dial tcp [::1]:22: i/o timeout", "dial tcp: lookup nohost: …".
[[nodiscard]] Result<std::shared_ptr<transport::SocketStream>> DialTimeout(
    const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace vonra::services
