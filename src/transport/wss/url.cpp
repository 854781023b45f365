/*
 * Splits a wss or https URL into the host to connect to, its port, the Host-header authority and
 * the request target. Other schemes, user information and an empty host are refused, and port 443
 * is filled in when none is written.
 */
#include "transport/wss/url.h"

#include "base/net.h"
#include "base/text.h"

namespace vonra::transport::wss::detail {

Result<WSSURL> parseWSSURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("parse \"{}\": {}", url, why)); };

  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return bad("missing scheme");
  const std::string scheme = AsciiLower(url.substr(0, scheme_end));
  if (scheme != "wss" && scheme != "https") {
    return bad("unsupported scheme \"" + scheme + "\" (only wss)");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  const auto path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  std::string_view target =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
  if (authority.empty()) return bad("missing host");

  WSSURL out;
  out.authority = std::string(authority);
  // A missing path becomes "/", and a bare query gets "/" in front: "?a=1" becomes "/?a=1".
  out.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  // A bare host (or bracketed IPv6 literal) has no port; otherwise split.
  const bool bracketed = authority.front() == '[';
  // In a bracketed literal only "]:" marks a port, since the address itself holds colons: "[::1]"
  // takes the bracket branch, and "[::1]:7444" is split.
  const bool has_port = bracketed ? authority.find("]:") != std::string_view::npos
                                  : authority.find(':') != std::string_view::npos;
  if (has_port) {
    auto split = SplitHostPort(authority);
    if (!split) return bad(split.error().Message());
    if (!IsPortNumber(split->port)) return bad("invalid port \"" + split->port + "\"");
    out.host = split->host;
    out.port = split->port;
  } else if (bracketed) {
    if (authority.back() != ']') return bad("missing ']' in host");
    out.host = std::string(authority.substr(1, authority.size() - 2));
    out.port = "443";
  } else {
    out.host = std::string(authority);
    out.port = "443";
  }
  // An empty pair of brackets, "[]", passes the checks above with an empty host and is caught
  // here.
  if (out.host.empty()) return bad("missing host");
  return out;
}

}  // namespace vonra::transport::wss::detail
