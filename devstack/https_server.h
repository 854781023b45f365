// A small HTTPS/1.1 server for the devstack's services: it listens on a
// loopback address, presents a certificate from the devstack's CA, and hands
// each request, read whole, to a handler that returns the whole answer. It
// runs on the devstack's HTTP/1 server, with its bound on connections served
// at once and its time-outs for slow clients; Stop (or destruction) closes
// every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vonra::devstack {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field called `name` (letter case ignored), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The path without the query, and one query parameter's decoded value.
  std::string Path() const;
  std::string Query(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpsServer {
 public:
  // Listens on `listen` ("127.0.0.1:0"; loopback addresses only) with the
  // given certificate chain and key.
  [[nodiscard]] static Result<std::unique_ptr<HttpsServer>> Start(const std::string& listen,
                                                                  const std::string& cert_pem,
                                                                  const std::string& key_pem,
                                                                  RequestHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "127.0.0.1:43121", with the port actually bound.
  std::string Address() const;
  std::uint16_t Port() const;
  void Stop();

  struct Impl;

 private:
  explicit HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" ("[::1]:0" for IPv6) into its parts.
[[nodiscard]] Result<std::pair<std::string, std::uint16_t>> SplitListen(const std::string& listen);

}  // namespace vonra::devstack
