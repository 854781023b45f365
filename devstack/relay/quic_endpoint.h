// The devstack relay's QUIC endpoint: what agents and ssh commands reach on
// the relay address (port 7443). TLS 1.3 with a client certificate issued by
// the devstack CA, ALPN "vonra/1" for agents and "vonra/ssh" for the ssh
// command. The device is the common name of its client certificate.
//
// SetSilent makes the endpoint drop every datagram unanswered, as a network
// that blocks UDP would, so that the agent's fall back to WSS can be seen.
//
//   auto quic = devstack::relay::QUICEndpoint::Start({
//       .listen = "127.0.0.1:7443", .cert_pem = …, .key_pem = …, .client_ca_pem = ca.CertPEM(),
//       .on_session = [&](std::shared_ptr<DeviceSession> s) { serve(*s); }});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "relay/wss_endpoint.h"
#include "wire/protocol.h"

namespace vonra::devstack::relay {

struct QUICOptions {
  std::string listen = "127.0.0.1:7443";  // port 0 picks a free one
  std::string cert_pem;                   // the relay's certificate chain
  std::string key_pem;                    // and its key
  std::string client_ca_pem;              // devices' certificates must chain to this CA
  // The longest silence the endpoint allows a connection (the shorter of
  // this and the agent's own wins); zero: the transport's default. When
  // set, the relay also sends a keep-alive after half of it, so that a
  // connection lives as long as packets can pass.
  std::chrono::milliseconds idle_timeout{0};
  // Called for each new session on a thread of its own, which may serve the
  // session for as long as it lives. DeviceSession::path is empty and
  // subprotocol holds the agreed ALPN.
  std::function<void(std::shared_ptr<DeviceSession>)> on_session;
};

class QUICEndpoint {
 public:
  [[nodiscard]] static Result<std::unique_ptr<QUICEndpoint>> Start(QUICOptions options);
  ~QUICEndpoint();  // stops the endpoint
  QUICEndpoint(const QUICEndpoint&) = delete;
  QUICEndpoint& operator=(const QUICEndpoint&) = delete;

  // The bound address, "127.0.0.1:<port>": the relay address for agents.
  std::string Address() const;
  // While silent, nothing reaches the endpoint (nor its live sessions).
  void SetSilent(bool silent);

  // Sessions alive now, oldest first.
  std::vector<std::shared_ptr<DeviceSession>> Sessions() const;
  // The newest live agent ("vonra/1") session of the device, or null.
  std::shared_ptr<DeviceSession> AgentSession(const std::string& device_id) const;

  // Stops accepting and closes every session.
  void Stop();

  struct State;

 private:
  explicit QUICEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vonra::devstack::relay
