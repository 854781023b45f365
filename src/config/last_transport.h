// The transport that last connected to each relay address ("quic" or "wss"),
// kept in "transports.json" of the per-user folder, so that a network which
// drops UDP costs the QUIC wait once and not at every connection: the next
// dial starts the WebSocket at once beside QUIC. The agent and the ssh
// command share the file; each write replaces it whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::config {

// How many relay addresses the file keeps, the most recently recorded first.
inline constexpr std::size_t kRememberedRelays = 16;

// The word recorded for `relay_address`, or empty when none is (no file, an
// unreadable one, or a word this build does not know).
std::string LastTransport(std::string_view relay_address);

// Records `transport` for `relay_address` (owner-only, replaced atomically).
// A record that would not change is not written again.
[[nodiscard]] Result<void> RememberTransport(std::string_view relay_address,
                                             std::string_view transport);

}  // namespace vonra::config
