// URL handling private to the HTTP client: checking a request's address,
// resolving a redirect's Location against it, and quoting one in errors.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::http {

struct ParsedURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written; IPv6 literals keep their brackets
  std::string port;    // the scheme's default when the URL names none
};

// Parses an absolute http or https URL; fails with "parse \"url\": …" or
// "unsupported protocol scheme \"ftp\"".
[[nodiscard]] Result<ParsedURL> ParseURL(std::string_view url);

// The absolute URL that `location` (absolute or relative) names from `base`.
[[nodiscard]] Result<std::string> ResolveURL(std::string_view base, std::string_view location);

// The text in double quotes, with quotes, backslashes and control bytes
// escaped.
std::string QuoteURL(std::string_view text);

}  // namespace vonra::http
