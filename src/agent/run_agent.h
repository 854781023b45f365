// The agent: one per user session, it keeps this machine connected to the
// relay for as long as the process lives, reconnecting 5 seconds after every
// failure. `vonra up` runs it in the foreground, vonrad in the background.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "transport/quic/quic.h"
#include "transport/wss/tls_config.h"

namespace vonra::agent {

// Runs the agent. Returns only when it cannot start: the log file (when
// `log_path` is not empty) cannot be used, another agent runs, this machine
// is not enrolled, its credentials are unusable, or its version is below the
// control plane's minimum.
[[nodiscard]] Result<void> RunAgent(const std::filesystem::path& log_path);

// One connection from dial to end: registers, then sends heartbeats, serves
// inbound streams and reports the local services until the first of them
// fails; closes the connection and returns that error.
[[nodiscard]] Result<void> connectAndRun(const config::Config& cfg, std::string_view relay_addr,
                                         const transport::TLSClientConfig& quic_tls,
                                         const transport::wss::TLSClientConfig& wss_tls,
                                         std::string_view host_name);

}  // namespace vonra::agent
