// What the relay's "http_request" may put into a request to a local service,
// checked before anything is sent: the request target must name a resource
// on the service's own port, the method must be a token, and the header
// fields must be well formed. Fields that belong to one connection (hop by
// hop) and those the client decides itself are dropped.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/http.h"

namespace vonra::agent {

// Whether `s` is an HTTP token (a method or a field name).
bool IsHTTPToken(std::string_view s);

// The origin-form request target for `path` ("/api/tags?x=1"): an empty path
// is "/", a bare query gets "/" before it, anything that would name another
// host (an absolute URL, "//host") is refused, and bytes that may not stand
// raw in a request line are percent-encoded.
[[nodiscard]] Result<std::string> RequestTarget(std::string_view path);

// The relay's header fields as they go to the service: canonical names, one
// value each, without Host and the body's framing (the client sets those),
// without hop-by-hop fields (Connection and the fields it names, Keep-Alive,
// Upgrade, TE, Trailer, Proxy-*), and with a User-Agent of our own when the
// relay sent none.
[[nodiscard]] Result<http::Headers> RequestHeaders(
    const std::map<std::string, std::string>& fields);

}  // namespace vonra::agent
