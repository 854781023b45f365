#include "base/net.h"

#include <fmt/format.h>

namespace vonra {

namespace {

Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(addrError(hostport, kMissingPort));

  std::string_view host;
  std::size_t open_from = 0;   // no '[' may appear from here on
  std::size_t close_from = 0;  // no ']' may appear from here on
  if (hostport.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(addrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, kMissingPort));
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return Fail(addrError(hostport, kTooManyColons));
      return Fail(addrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrError(hostport, kTooManyColons));
    }
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace vonra
