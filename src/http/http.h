// The HTTP/1.1 client every component uses: the control plane, the release
// site, and the local AI services behind the HTTP proxy. It behaves like the
// default clients of other platforms: redirects followed while the chain stays
// within 10 requests, proxies taken from the environment (never for loopback
// hosts), server certificates verified against the system's roots (honouring
// SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE), no headers of its own.
//
//   http::Client client({.timeout = std::chrono::seconds(5)});
//   auto req = http::NewRequest("GET", url + "/v1/agent/version");
//   if (!req) return Fail(req.error());
//   auto resp = client.Do(*req);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vonra::http {

// The whole exchange ran past Options::timeout.
inline const ErrorKind kTimeout{"timeout"};
// The request's stop token was triggered.
inline const ErrorKind kCanceled{"request canceled"};
// The tenth response in a row was a redirect.
inline const ErrorKind kTooManyRedirects{"stopped after 10 redirects"};
// A redirect from https to plain http: anyone on the path could answer the
// next request (and choose, say, both an update archive and its checksum).
inline const ErrorKind kInsecureRedirect{"refused a redirect from https to http"};

struct Header {
  std::string name;
  std::string value;
};
// Header fields in the order they are sent or were received; a name may
// repeat.
using Headers = std::vector<Header>;

// The value of the first field called `name` (letter case ignored), or empty.
std::string_view HeaderValue(const Headers& headers, std::string_view name);
// "content-type" → "Content-Type": the first letter and each letter after a
// hyphen in upper case, the rest in lower case; a name that is not a valid
// token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Supplies a request body of known length piece by piece: fills `buffer` with
// up to its size and returns how many bytes it wrote; 0 only at the end.
using BodyReader = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given, in order; a field with an empty value is sent
  // empty. The client adds only Host and the body's Content-Length.
  Headers headers;
  // The body, held in memory ...
  std::string body;
  // ... or streamed from a reader, when set, with exactly `body_length` bytes.
  // A streamed body cannot be sent twice, so a 307/308 redirect of such a
  // request is returned as the response instead of being followed.
  BodyReader body_reader;
  std::uint64_t body_length = 0;
  // Stops the exchange when triggered (the call fails with kCanceled).
  std::stop_token stop;
  // Polled while the exchange runs (about once a second at the least, more
  // often while data moves); true stops it as `stop` would. For a condition
  // that nobody signals, such as the party the request is made for having
  // gone away.
  std::function<bool()> stop_if;
};

// `text` as a URL query value, as Go's url.QueryEscape writes it: letters,
// digits and "-_.~" stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// A request with a checked absolute http or https URL; fails like a URL parser
// ("parse \"::\": …") for an address it cannot use.
[[nodiscard]] Result<Request> NewRequest(std::string_view method, std::string_view url,
                                         std::string body = {});

struct Options {
  // Bound on the whole exchange: connection, TLS, redirects and the body.
  // Zero means none.
  std::chrono::milliseconds timeout{0};
  // Follow redirects (at most 10 requests in a chain); when false, a redirect
  // response is returned as it is.
  bool follow_redirects = true;
  // Follow only redirects that stay with the same scheme and port on a
  // loopback host: the local service itself, under another of its names.
  // Any other redirect is returned as the answer. For requests made on
  // behalf of others, so that a local service's open redirect cannot lead
  // them to other local ports, the network or cloud metadata addresses.
  bool redirects_stay_local = false;
  // Use the proxy the environment names by curl's rules (base/proxy.h:
  // https_proxy/HTTPS_PROXY or http_proxy/HTTP_PROXY, then all_proxy/
  // ALL_PROXY, lower case first; NO_PROXY), never for loopback hosts.
  bool proxy_from_environment = true;
  // Ask for compressed content and decode it. Off, the body is passed on as
  // the server sent it (only the transfer coding is removed).
  bool decode_content = false;
  // The most a piece of the body handed to a ChunkHandler holds (0: the
  // library's 16 KiB). A piece holds what the connection had ready, so a
  // larger room does not hold data back; it lets a fast service's body pass
  // in fewer, larger pieces.
  std::size_t receive_buffer = 0;
};

// The status and header fields of the final response (of the last hop when
// redirects were followed).
struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Called once with the head of the final response, before any body byte; an
// error stops the exchange and is returned unchanged.
using HeadHandler = std::function<Result<void>(const ResponseHead&)>;
// Called with each piece of the body as it arrives; an error stops the
// exchange and is returned unchanged.
using ChunkHandler = std::function<Result<void>(std::string_view)>;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A client with its options and a pool of idle connections, safe for use from
// several threads at once. Errors read like those of other platforms' clients:
// `Post "https://host/v1/devices/enroll": <what failed>`.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body; a body larger than
  // `max_body` bytes is an error.
  [[nodiscard]] Result<Response> Do(const Request& request, std::size_t max_body = kNoLimit);

  // Sends the request and hands over the final head, then the body piece by
  // piece as it arrives, so that slowly produced answers flow through.
  [[nodiscard]] Result<void> Stream(const Request& request, const HeadHandler& on_head,
                                    const ChunkHandler& on_chunk);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vonra::http
