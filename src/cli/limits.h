// The agent's and the ssh command's time limits as the programs take them:
// the product's values unless the environment names others. Development and
// tests shorten them (a relay on loopback answers in milliseconds); nobody
// needs to set them otherwise.
//
//   VONRA_QUIC_DIAL_LIMIT_MS   how long QUIC may take before WSS is tried (3000)
//   VONRA_RECONNECT_PAUSE_MS   the agent's pause after a failed connection (5000)
//   VONRA_RELAY_WSS_URL        the relay's WebSocket address (derived otherwise)
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/run_agent.h"
#include "base/context.h"
#include "base/result.h"

namespace vonra::cli {

// `fallback` when `variable` is unset or empty; its value as a whole number
// of milliseconds (0 to one day) otherwise. Anything else is an error that
// names the variable: "VONRA_RECONNECT_PAUSE_MS: \"5s\" is not a number of
// milliseconds".
[[nodiscard]] Result<std::chrono::milliseconds> millisFromEnv(const std::string& variable,
                                                              std::chrono::milliseconds fallback);

// The agent's options as `vonra up` and vonrad run it: `log_file`, `ctx`,
// and the variables above.
[[nodiscard]] Result<agent::AgentOptions> AgentOptionsFromEnv(const std::filesystem::path& log_file,
                                                              const Context& ctx);

}  // namespace vonra::cli
