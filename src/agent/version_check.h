// The agent's version check at start: once per process, before the first
// connection, the control plane says which versions it publishes and which
// it still accepts. Only a version below the accepted minimum stops the
// agent; everything else (a newer release, an unreachable control plane, an
// unreadable answer) is at most a log line.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace vonra::agent {

// A version text read as "%d.%d.%d": each number may follow blanks and carry
// a sign; reading stops where the text stops fitting, and the numbers not
// read are 0. A number too large for 64 bits counts as not read and ends the
// reading. "0.3.3-beta" is 0 3 3, "1.2" is 1 2 0, "v1.0.0" is 0 0 0.
std::array<int64_t, 3> readVersion(std::string_view text);

// True when version text `a` is lower than `b`, comparing the numbers of
// readVersion in order.
bool semverLt(std::string_view a, std::string_view b);

// Asks `cfg.ControlURL` + "/v1/agent/version" (5 s for the whole exchange)
// and fails only when the running version is below the published minimum.
[[nodiscard]] Result<void> checkVersionAtStartup(const config::Config& cfg);

}  // namespace vonra::agent
