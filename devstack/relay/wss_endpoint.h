// The devstack relay's WebSocket endpoint: what agents and ssh commands reach
// on port 7444 of the relay host when QUIC is blocked. It accepts TLS with a
// client certificate issued by the devstack CA, upgrades "/ws/agent"
// (subprotocol "vonra/1") and "/ws/ssh" ("vonra/ssh"), and runs a yamux
// server session on each connection. The device is the common name of its
// client certificate.
//
//   auto wss = devstack::relay::WSSEndpoint::Start({
//       .listen = "127.0.0.1:7444", .cert_pem = …, .key_pem = …, .client_ca_pem = ca.CertPEM(),
//       .on_session = [&](std::shared_ptr<DeviceSession> s) { serve(*s); }});
//   wss->AgentSession("dev-1")->conn->OpenStreamSync(ctx);   // towards that agent
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "transport/device_conn.h"

namespace vonra::devstack::relay {

// One accepted connection.
struct DeviceSession {
  std::string device_id;    // the client certificate's common name
  std::string path;         // wire::kAgentWSSPath or wire::kSSHWSSPath
  std::string subprotocol;  // "vonra/1" or "vonra/ssh"
  // The yamux server side: streams the device opens arrive through
  // AcceptStream; OpenStreamSync opens one towards it.
  std::shared_ptr<transport::DeviceConn> conn;
};

struct WSSOptions {
  std::string listen = "127.0.0.1:7444";  // port 0 picks a free one
  std::string cert_pem;                   // the relay's certificate chain
  std::string key_pem;                    // and its key
  std::string client_ca_pem;              // devices' certificates must chain to this CA
  // Called for each new session on a thread of its own, which may serve the
  // session for as long as it lives. May be empty: sessions are still kept
  // in the registry below.
  std::function<void(std::shared_ptr<DeviceSession>)> on_session;
};

class WSSEndpoint {
 public:
  [[nodiscard]] static Result<std::unique_ptr<WSSEndpoint>> Start(WSSOptions options);
  // Stops the endpoint.
  ~WSSEndpoint();
  WSSEndpoint(const WSSEndpoint&) = delete;
  WSSEndpoint& operator=(const WSSEndpoint&) = delete;

  std::uint16_t Port() const;
  // "wss://127.0.0.1:<port>/ws/agent": what VONRA_RELAY_WSS_URL is set to
  // when the endpoint is not on port 7444 of the relay's host.
  std::string AgentURL() const;
  // "wss://127.0.0.1:<port>/ws/ssh": the ssh command's.
  std::string SSHURL() const;

  // Sessions alive now, oldest first.
  std::vector<std::shared_ptr<DeviceSession>> Sessions() const;
  // The newest live agent session of the device, or null.
  std::shared_ptr<DeviceSession> AgentSession(const std::string& device_id) const;

  // Stops accepting and closes every session.
  void Stop();

  struct State;

 private:
  explicit WSSEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vonra::devstack::relay
