// Network address helpers with the same rules and error texts as Go's net
// package, so addresses given to the agent are read the way its peers read
// them.
#pragma once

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

}  // namespace vonra
