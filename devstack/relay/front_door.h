// The devstack relay's front door: where a remote user's HTTP request enters
// the relay and travels to a device's agent, the way the hosted relay serves
// its public addresses. Plain HTTP/1.1 on a loopback port; one request per
// connection.
//
//   GET /d/<device-id>/<service>/<path>?<query>
//
// becomes an "http_request" stream to the device's agent: the method, the
// service name, "/<path>?<query>" as the request target (just "/d/<id>/<service>"
// asks for "/"), the request's own header fields except the hop-by-hop ones,
// and the body streamed after the envelope (its Content-Length as
// "bodyLength", or -1 and the decoded chunks for a chunked body). The agent's
// answer comes back as it arrives: its status code, its Content-Type, the body
// in chunked transfer coding. Its error reply becomes 502 with the message as
// text; a device without a registered agent gets 404.
//
//   auto door = FrontDoor::Start("127.0.0.1:0", relay_service);
//   curl http://<door->Address()>/d/<id>/ollama/api/tags
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "relay/service.h"

namespace vonra::devstack::relay {

class FrontDoor {
 public:
  // Listens on `listen` ("127.0.0.1:0"; loopback addresses only).
  [[nodiscard]] static Result<std::unique_ptr<FrontDoor>> Start(const std::string& listen,
                                                                Service& service);
  ~FrontDoor();  // stops
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // "127.0.0.1:<port>" with the port actually bound.
  std::string Address() const;
  // Stops accepting and ends every open request.
  void Stop();

  struct Impl;

 private:
  explicit FrontDoor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vonra::devstack::relay
