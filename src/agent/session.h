// One registered session on a relay connection: registration, which yields
// the session token and the heartbeat period, then a heartbeat every period
// until the connection ends. Each exchange is one framed request and reply
// on a stream of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "transport/device_conn.h"

namespace vonra::agent {

struct Registration {
  std::string session_token;  // repeated in every heartbeat of the connection
  int64_t interval_s = 0;     // heartbeat period, always at least 1
};

// The period used when the relay names none (or zero or less).
inline constexpr int64_t kDefaultHeartbeatS = 30;

// Registers the device on a fresh connection. No deadline of its own: a relay
// that never answers holds it until the connection fails.
[[nodiscard]] Result<Registration> registerDevice(const Context& ctx, transport::DeviceConn& conn,
                                                  const config::Config& cfg,
                                                  std::string_view host_name);

// Sends a heartbeat every `interval` (the first one interval after the call)
// until the connection ends ("connection closed") or a heartbeat fails
// ("heartbeat: …"). Never returns otherwise.
[[nodiscard]] Error heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id,
                                  std::string_view session_token,
                                  std::chrono::steady_clock::duration interval);

// The relay demanded an upgrade: this version may no longer connect. The
// agent stops; the program tells the user (ForcedUpgradeNotice) and ends.
inline const ErrorKind kForcedUpgrade{"agent version below the relay's minimum"};

// What a person reads when the relay refuses this version.
std::string ForcedUpgradeNotice();

// One heartbeat exchange. A reply that demands an upgrade fails with
// kForcedUpgrade.
[[nodiscard]] Result<void> sendHeartbeat(transport::DeviceConn& conn, std::string_view device_id,
                                         std::string_view session_token);

// When the heartbeat timer next ticks, given its start, its period and the
// moment its last tick was taken: like a ticker that holds at most one
// pending tick, a tick that fell due during a slow heartbeat is delivered at
// once and any further ones are dropped, so heartbeats never overlap or pile
// up, and the period stays measured from the start.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point taken);

}  // namespace vonra::agent
