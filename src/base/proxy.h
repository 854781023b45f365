// Choosing a proxy from the environment the way curl does: which variable
// names it, in which order, and which hosts NO_PROXY sends direct. Pure
// functions over the variables' values, so every connection that honours a
// proxy (the HTTP client, the WebSocket dial) follows one set of rules.
//
//   auto proxy = ProxyFor(ReadProxyEnv(), "https", "relay.example.com", "7444");
//   if (!proxy) return Fail(proxy.error());   // a proxy URL that does not parse
//   if (*proxy) …                             // through (*proxy)->host:port
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra {

// The proxy variables as the environment has them; nullopt when unset. curl
// reads the lower-case name first and the upper-case one only when the
// lower-case one is unset.
struct ProxyEnv {
  std::optional<std::string> https_proxy = std::nullopt;        // https_proxy
  std::optional<std::string> https_proxy_upper = std::nullopt;  // HTTPS_PROXY
  std::optional<std::string> http_proxy = std::nullopt;         // http_proxy
  std::optional<std::string> http_proxy_upper = std::nullopt;   // HTTP_PROXY
  std::optional<std::string> all_proxy = std::nullopt;          // all_proxy
  std::optional<std::string> all_proxy_upper = std::nullopt;    // ALL_PROXY
  std::optional<std::string> no_proxy = std::nullopt;           // no_proxy
  std::optional<std::string> no_proxy_upper = std::nullopt;     // NO_PROXY
};

// The eight variables from this process's environment.
ProxyEnv ReadProxyEnv();

// A proxy URL: "[scheme://][user[:password]@]host[:port][/]".
struct ProxyURL {
  std::string scheme;    // lower case: "http" (also without a scheme), "https", "socks5" …
  std::string host;      // an IPv6 literal without its brackets
  std::string port;      // 1080 when none is given, as curl has it
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool has_credentials = false;

  // "scheme://host:port": what messages and logs may show; the credentials
  // never appear.
  std::string Redacted() const;
};

// Reads a proxy URL. The errors never repeat the text (it may hold a
// password): "bad port", "bad percent-escape in the credentials" ….
[[nodiscard]] Result<ProxyURL> ParseProxyURL(std::string_view text);

// Whether the NO_PROXY list `list` sends `host` (a name or an IP literal,
// without brackets) on `port` direct, by curl's rules: entries separated by
// commas or blanks; "*" alone matches every host; a name matches itself
// and its subdomains, letter case ignored, a leading or trailing dot
// ignored ("example.com" and ".example.com" both match example.com and
// www.example.com, not notexample.com); an IP literal host matches only IP
// entries, with an optional "/bits" prefix length. An entry with a port
// ("example.com:7444", "[::1]:7444") matches on that port only.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

// The proxy a connection to `host`:`port` for a URL of `scheme` ("https" or
// "http") goes through, or nullopt to go direct: the scheme's variable
// (https_proxy, else HTTPS_PROXY; http_proxy, else HTTP_PROXY), else
// all_proxy, else ALL_PROXY, an empty value counting as none; unless
// no_proxy (else NO_PROXY) matches the host. A value that is not a proxy URL
// is an error naming the variable, not its value.
[[nodiscard]] Result<std::optional<ProxyURL>> ProxyFor(const ProxyEnv& env, std::string_view scheme,
                                                       std::string_view host,
                                                       std::string_view port);

}  // namespace vonra
