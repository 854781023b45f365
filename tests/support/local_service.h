// A canned local service for the scanner's and the agent's tests: listens on a loopback port
// (IPv4 or IPv6 only, a given port or a free one) and answers every
// connection with the same raw bytes after reading the request head.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http1/server.h"

namespace vonra::support {

class LocalService {
 public:
  enum class Family { kIPv4, kIPv6 };

  // Fails (Ok() false) when the port cannot be bound, e.g. it is taken.
  LocalService(std::string answer, std::uint16_t port = 0, Family family = Family::kIPv4)
      : answer_(std::move(answer)) {
    const std::string host = family == Family::kIPv4 ? "127.0.0.1" : "[::1]";
    auto server = http1::Server::Start(
        {.address = host + ":" + std::to_string(port), .backlog = 16, .nodelay = true},
        [this](http1::Conn& c) {
          ++connections_;
          // A bare TCP probe closes without a request: nothing to answer.
          // Anything up to a blank line counts as the head, HTTP or not.
          auto head = c.ReadRequest();
          if (head || head.error().Is(http1::kMalformedHead)) (void)c.Write(answer_);
        });
    if (server) server_ = std::move(*server);
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  bool Ok() const { return server_ != nullptr; }
  std::uint16_t Port() const { return server_ ? server_->Port() : 0; }
  int Connections() const { return connections_; }

  // An HTTP/1.1 answer with a Content-Length.
  static std::string HTTP(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  const std::string answer_;
  std::atomic<int> connections_{0};
  std::unique_ptr<http1::Server> server_;  // last: stops before the rest goes
};

}  // namespace vonra::support
