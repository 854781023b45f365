// The front door's reading of an HTTP/1.1 request head: the request line and
// the header fields as they came, nothing judged beyond the shape of the
// lines. Kept apart from the front door's sockets so that it can be tested and
// fuzzed on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonra::devstack::relay {

struct ParsedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first field called `name` (letter case ignored), or null.
  const std::string* Header(std::string_view name) const;
};

// `head` is everything before the blank line that ends the head, its lines
// separated by CRLF: "GET /x HTTP/1.1\r\nHost: h". Nothing when the request
// line is not "<method> <target> HTTP/1.x", or a field line has no name or
// is folded.
std::optional<ParsedRequest> parseHead(std::string_view head);

}  // namespace vonra::devstack::relay
