#include "relay/wss_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "transport/wss/websocket.h"
#include "transport/wss/yamux_conn.h"
#include "transport/yamux/session.h"
#include "wire/protocol.h"

namespace vonra::devstack::relay {

struct WSSEndpoint::State : std::enable_shared_from_this<WSSEndpoint::State> {
  explicit State(std::function<void(std::shared_ptr<DeviceSession>)> handler)
      : on_session(std::move(handler)) {}

  void accept(const std::shared_ptr<transport::wss::WebSocket>& ws, transport::wss::Handshake hs);
  void forget(const std::shared_ptr<DeviceSession>& session);

  const std::function<void(std::shared_ptr<DeviceSession>)> on_session;
  std::unique_ptr<transport::wss::Listener> listener;
  std::string host;

  mutable std::mutex mu;
  bool stopped = false;
  std::vector<std::shared_ptr<DeviceSession>> sessions;
};

void WSSEndpoint::State::accept(const std::shared_ptr<transport::wss::WebSocket>& ws,
                                transport::wss::Handshake hs) {
  // Runs on the connection's handshake task while the listener holds its
  // lock: nothing here may block, so a connection that is not wanted is
  // dropped (Abort), never closed.
  auto session = std::make_shared<DeviceSession>();
  session->device_id = std::move(hs.peer_common_name);
  session->path = std::move(hs.path);
  session->subprotocol = std::move(hs.subprotocol);
  {
    std::lock_guard lock(mu);
    if (stopped) return ws->Abort();
    auto yamux = transport::yamux::Session::Server(ws);
    if (!yamux) return ws->Abort();
    auto conn = transport::WrapYamux(std::move(*yamux));
    if (!conn) return ws->Abort();
    session->conn = std::move(*conn);
    sessions.push_back(session);
  }
  // The session's own task: the handler first, then, however the handler
  // left, wait for the end and leave the registry.
  std::thread([self = shared_from_this(), session] {
    if (self->on_session) self->on_session(session);
    session->conn->Done().Wait();
    self->forget(session);
  }).detach();
}

void WSSEndpoint::State::forget(const std::shared_ptr<DeviceSession>& session) {
  std::lock_guard lock(mu);
  std::erase(sessions, session);
}

Result<std::unique_ptr<WSSEndpoint>> WSSEndpoint::Start(WSSOptions options) {
  auto state = std::make_shared<State>(std::move(options.on_session));
  transport::wss::ListenerOptions listen;
  listen.listen = options.listen;
  listen.tls = {options.cert_pem, options.key_pem, options.client_ca_pem};
  listen.paths = {{std::string(wire::kAgentWSSPath), std::string(wire::kAgentProtocol)},
                  {std::string(wire::kSSHWSSPath), std::string(wire::kSSHProtocol)}};
  // The listener never outlives the state (Stop comes first), but it must
  // not keep the state alive either.
  listen.on_accept = [weak = std::weak_ptr<State>(state)](auto ws, auto hs) {
    if (auto self = weak.lock()) self->accept(std::move(ws), std::move(hs));
  };
  auto listener = transport::wss::Listener::Start(std::move(listen));
  if (!listener) return Fail(Wrap("relay wss endpoint", listener.error()));
  state->listener = std::move(*listener);
  return std::unique_ptr<WSSEndpoint>(new WSSEndpoint(std::move(state)));
}

WSSEndpoint::~WSSEndpoint() {
  Stop();
}

std::uint16_t WSSEndpoint::Port() const {
  return state_->listener->Port();
}

std::string WSSEndpoint::AgentURL() const {
  return fmt::format("wss://{}{}", state_->listener->Address(), wire::kAgentWSSPath);
}

std::string WSSEndpoint::SSHURL() const {
  return fmt::format("wss://{}{}", state_->listener->Address(), wire::kSSHWSSPath);
}

std::vector<std::shared_ptr<DeviceSession>> WSSEndpoint::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

std::shared_ptr<DeviceSession> WSSEndpoint::AgentSession(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->sessions.rbegin(); it != state_->sessions.rend(); ++it) {
    if ((*it)->device_id == device_id && (*it)->path == wire::kAgentWSSPath) return *it;
  }
  return nullptr;
}

void WSSEndpoint::Stop() {
  state_->listener->Stop();
  std::vector<std::shared_ptr<DeviceSession>> open;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    open = state_->sessions;
  }
  for (auto& session : open)
    (void)session->conn->Close();
}

}  // namespace vonra::devstack::relay
