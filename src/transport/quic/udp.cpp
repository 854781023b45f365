/*
 * Splits an address string into host and port without resolving anything; every error names the
 * whole address.
 */
#include "transport/quic/udp.h"

#include "base/error.h"

namespace vonra::transport::quic {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", address, why)); };
  std::string_view host;
  std::string_view port;
  // A bracketed host may contain colons, and the port must follow the ']' directly: "[::1]:80"
  // gives "::1" and "80".
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // A second colon means an unbracketed IPv6 literal, which is refused: "::1:80" fails.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  // An empty host is accepted (":443" gives "" and "443"); only the port must be present.
  if (port.empty()) return fail("missing port in address");
  return std::pair<std::string, std::string>(host, port);
}

}  // namespace vonra::transport::quic
