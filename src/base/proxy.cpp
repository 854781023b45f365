#include "base/proxy.h"

#include <algorithm>
#include <cctype>

#include "base/env.h"
#include "base/net.h"
#include "base/text.h"

namespace vonra {
namespace {

// curl's port for a proxy URL that names none.
constexpr std::string_view kDefaultProxyPort = "1080";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The variable curl takes: the lower-case one when it is set at all, else
// the upper-case one.
const std::optional<std::string>& pick(const std::optional<std::string>& lower_case,
                                       const std::optional<std::string>& upper_case) {
  return lower_case ? lower_case : upper_case;
}

// A NO_PROXY entry split into host and port ("" when it names none).
HostPort entryHostPort(std::string_view entry) {
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {std::string(entry), ""};
    std::string_view rest = entry.substr(close + 1);
    return {std::string(entry.substr(1, close - 1)),
            rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
  }
  // One colon is a port; more make an IPv6 literal without brackets.
  const auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
  }
  return {std::string(entry), ""};
}

bool isIPv4(const IPBytes& ip) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, kMapped);
}

// Whether the IP entry `pattern` ("10.0.0.0/8", "::1", "192.168.1.7")
// covers `ip`.
bool ipMatches(const IPBytes& ip, std::string_view pattern) {
  std::string_view address = pattern;
  std::optional<int> bits;
  if (const auto slash = pattern.find('/'); slash != std::string_view::npos) {
    address = pattern.substr(0, slash);
    const std::string_view n = pattern.substr(slash + 1);
    if (n.empty() || n.size() > 3 ||
        !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    bits = std::stoi(std::string(n));
  }
  const auto net = ParseIP(address);
  if (!net || isIPv4(*net) != isIPv4(ip)) return false;
  const int width = isIPv4(ip) ? 32 : 128;
  const int prefix = std::min(bits.value_or(width), width) + (128 - width);
  for (int i = 0; i < prefix; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnv ReadProxyEnv() {
  return {.https_proxy = Getenv("https_proxy"),
          .https_proxy_upper = Getenv("HTTPS_PROXY"),
          .http_proxy = Getenv("http_proxy"),
          .http_proxy_upper = Getenv("HTTP_PROXY"),
          .all_proxy = Getenv("all_proxy"),
          .all_proxy_upper = Getenv("ALL_PROXY"),
          .no_proxy = Getenv("no_proxy"),
          .no_proxy_upper = Getenv("NO_PROXY")};
}

std::string ProxyURL::Redacted() const {
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  text = TrimSpace(text);
  ProxyURL out;
  out.scheme = "http";
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    out.scheme = AsciiLower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  // Whatever follows the authority (a "/" at most, in practice) means
  // nothing for a proxy.
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : info.substr(colon + 1));
    if (!user || !password) return Fail(Error("bad percent-escape in the credentials"));
    out.user = std::move(*user);
    out.password = std::move(*password);
    out.has_credentials = true;
  }
  if (authority.empty()) return Fail(Error("missing host"));
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Error("bad host"));
      port = rest.substr(1);
      if (port.empty()) port = kDefaultProxyPort;
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
      return Fail(Error("an IPv6 address needs brackets"));
    }
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) port = kDefaultProxyPort;
    }
  }
  if (out.host.empty()) return Fail(Error("missing host"));
  if (port.empty()) port = kDefaultProxyPort;
  if (!IsPortNumber(port)) return Fail(Error("bad port"));
  out.port = std::string(port);
  return out;
}

bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  list = TrimSpace(list);
  if (list == "*") return true;
  std::string name = AsciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const auto ip = ParseIP(name);
  while (!list.empty()) {
    const auto end = list.find_first_of(", \t");
    const std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    const HostPort e = entryHostPort(entry);
    if (!e.port.empty() && e.port != port) continue;
    if (ip) {
      if (ipMatches(*ip, e.host)) return true;
      continue;
    }
    std::string_view pattern = e.host;
    if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
    if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    if (pattern.empty()) continue;
    const std::string want = AsciiLower(pattern);
    if (name == want) return true;
    if (name.size() > want.size() && name.ends_with(want) &&
        name[name.size() - want.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyURL>> ProxyFor(const ProxyEnv& env, std::string_view scheme,
                                         std::string_view host, std::string_view port) {
  const bool https = EqualFoldASCII(scheme, "https");
  const char* name = https ? (env.https_proxy ? "https_proxy" : "HTTPS_PROXY")
                           : (env.http_proxy ? "http_proxy" : "HTTP_PROXY");
  std::string value = https ? pick(env.https_proxy, env.https_proxy_upper).value_or("")
                            : pick(env.http_proxy, env.http_proxy_upper).value_or("");
  if (TrimSpace(value).empty()) {
    name = env.all_proxy ? "all_proxy" : "ALL_PROXY";
    value = pick(env.all_proxy, env.all_proxy_upper).value_or("");
  }
  if (TrimSpace(value).empty()) return std::optional<ProxyURL>();
  if (NoProxyMatches(pick(env.no_proxy, env.no_proxy_upper).value_or(""), host, port)) {
    return std::optional<ProxyURL>();
  }
  auto proxy = ParseProxyURL(value);
  if (!proxy) return Fail(Errorf("{}: {}", name, proxy.error().Message()));
  return std::optional<ProxyURL>(std::move(*proxy));
}

}  // namespace vonra
