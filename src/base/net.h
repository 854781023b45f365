// Network address helpers with the same rules and error texts as Go's net
// package, so addresses given to the agent are read the way its peers read
// them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vonra {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // as written, possibly empty; not checked to be a number
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port.
// Fails like Go's net.SplitHostPort, e.g. "address relay.example.com: missing
// port in address" or "address ::1: too many colons in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);

// An IP address in network byte order; IPv4 in its IPv6-mapped form
// (::ffff:a.b.c.d).
using IPBytes = std::array<std::uint8_t, 16>;

// The address an IP literal names: IPv4 in dotted decimal ("127.0.0.1",
// exactly four parts, no leading zeros) or IPv6 ("::1", "fe80::1:2",
// "::ffff:1.2.3.4"). Anything else — a name, brackets, a zone, blanks — is
// not a literal. The same rules as the system's inet_pton, without it.
std::optional<IPBytes> ParseIP(std::string_view text);

// Whether `host` (as a URL has it, IPv6 possibly in brackets) names this
// machine's loopback: "localhost" in any case, 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.x.y.z.
bool IsLoopbackHost(std::string_view host);

}  // namespace vonra
