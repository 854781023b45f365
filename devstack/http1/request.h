// The reading of an HTTP/1.1 request head that the devstack's servers, the
// benchmarks' local service and the tests' servers share: the request line
// and the header fields as they came, nothing judged beyond the shape of the
// lines. Text in, fields out, so that it can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonra::http1 {

struct Request {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field called `name` (letter case ignored), or null.
  const std::string* Header(std::string_view name) const;
  // The target without its query.
  std::string_view Path() const;
  // Whether the connection stays open after the answer: HTTP/1.1 without
  // "Connection: close".
  bool KeepAlive() const;
};

// `head` is everything before the blank line that ends the head, its lines
// separated by CRLF: "GET /x HTTP/1.1\r\nHost: h". Nothing when the request
// line is not "<method> <target> HTTP/1.x", or a field line has no name or
// is folded.
std::optional<Request> ParseHead(std::string_view head);

// A Content-Length value: digits only, no sign, within 64 bits.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

// The size of a chunked body's chunk from its size line (CR LF taken off):
// hex digits, then anything (chunk extensions) after them, ignored.
std::optional<std::uint64_t> ParseChunkSize(std::string_view line);

// The reason phrase an answer's status line carries ("Not Found"); "Status"
// for codes without one here.
std::string_view ReasonPhrase(int64_t status);

}  // namespace vonra::http1
