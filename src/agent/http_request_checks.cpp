#include "agent/http_request_checks.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/build_settings.h"
#include "base/text.h"

namespace vonra::agent {
namespace {

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Fields that describe one connection, not the request: a service must not
// see the relay's (an Upgrade or a Connection: upgrade would make a
// WebSocket-capable service switch protocols on a connection that cannot
// carry it), and the client manages its own connection itself.
bool isHopByHop(std::string_view canonical) {
  static constexpr std::string_view kFields[] = {"Connection", "Keep-Alive", "Upgrade",
                                                 "Te",         "Trailer",    "Proxy-Connection"};
  if (std::find(std::begin(kFields), std::end(kFields), canonical) != std::end(kFields)) {
    return true;
  }
  return canonical.starts_with("Proxy-");
}

// The field names a Connection value lists ("keep-alive, X-Foo"): they too
// end at this hop.
std::set<std::string> namedByConnection(const std::map<std::string, std::string>& fields) {
  std::set<std::string> named;
  for (const auto& [name, value] : fields) {
    if (!EqualFoldASCII(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (!item.empty()) named.insert(http::CanonicalHeaderKey(item));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return named;
}

}  // namespace

bool IsHTTPToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

Result<std::string> RequestTarget(std::string_view path) {
  if (path.empty()) return std::string("/");
  std::string target = path.front() == '?' ? "/" : "";
  if (target.empty() && path.front() != '/') {
    return Fail(Errorf("path {} is not a request target", Quote(path)));
  }
  if (path.starts_with("//")) {
    return Fail(Errorf("path {} names a host", Quote(path)));
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) {
      return Fail(Errorf("invalid control character in path {}", Quote(path)));
    }
    if (c == '%' && (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2]))) {
      return Fail(Errorf("invalid URL escape {}", Quote(path.substr(i, 3))));
    }
    static constexpr std::string_view kEscaped = " \"<>\\^`{|}";
    if (c >= 0x80 || kEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      target += fmt::format("%{:02X}", c);
    } else {
      target += static_cast<char>(c);
    }
  }
  return target;
}

Result<http::Headers> RequestHeaders(const std::map<std::string, std::string>& fields) {
  const std::set<std::string> connection_named = namedByConnection(fields);
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : fields) {
    if (!IsHTTPToken(name)) return Fail(Errorf("invalid header field name {}", Quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(Errorf("invalid header field value for {}", Quote(name)));
    }
    std::string key = http::CanonicalHeaderKey(name);
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    if (isHopByHop(key) || connection_named.contains(key)) continue;
    canonical.insert_or_assign(std::move(key), value);
  }
  if (!canonical.contains("User-Agent")) {
    canonical.emplace("User-Agent", std::string("vonra/") + build::kVersion);
  }
  http::Headers headers;
  for (auto& [name, value] : canonical)
    headers.push_back({name, value});
  return headers;
}

}  // namespace vonra::agent
