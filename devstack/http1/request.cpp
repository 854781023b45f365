/*
 * Parses a request head into method, target, version and an ordered list of header fields, and
 * offers small lookups and number parsers over the result. ParseHead splits the request line on
 * its first and last space, then walks the CRLF-separated field lines, keeping names as sent and
 * trimming blanks from values. Header, Path and KeepAlive read the parsed fields without further
 * checks.
 */
#include "http1/request.h"

#include <charconv>

#include "base/text.h"

namespace vonra::http1 {

// A linear scan in arrival order, so the first of duplicate fields wins.
const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

std::string_view Request::Path() const {
  std::string_view t = target;
  // With no '?', find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

bool Request::KeepAlive() const {
  const std::string* connection = Header("Connection");
  if (connection != nullptr && EqualFoldASCII(*connection, "close")) return false;
  // Any version other than exactly "HTTP/1.0" keeps the connection; for HTTP/1.0 the connection
  // always closes, whatever Connection says.
  return version != "HTTP/1.0";
}

std::optional<Request> ParseHead(std::string_view head) {
  Request r;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  // Splitting on the last space keeps inner spaces in the target: "GET /a b HTTP/1.1" gives target
  // "/a b".
  std::size_t sp2 = line.rfind(' ');
  // sp2 equal to sp1 means a single space, so there is no separate version.
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty()) return std::nullopt;
  // eol is npos once the last line has been taken; each round strips the previous line and its
  // CRLF.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    // Folded lines and fields without a name are refused, as servers must.
    if (colon == 0 || colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') {
      return std::nullopt;
    }
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return r;
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  std::uint64_t n = 0;
  // The first-character test rejects empty values, signs and leading blanks before from_chars
  // runs.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Trailing bytes fail, and a value past 64 bits fails with result_out_of_range.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> ParseChunkSize(std::string_view line) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
  // Only at least one hex digit is required; the rest is ignored, so "1a;x" gives 26.
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  return n;
}

std::string_view ReasonPhrase(int64_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Every code not listed shares this generic phrase.
      return "Status";
  }
}

}  // namespace vonra::http1
