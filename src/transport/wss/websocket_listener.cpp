// The accepting side of the WebSocket transport: a TCP listener whose task
// takes the connections; each then gets a task for its TLS handshake (client
// certificates required) and the HTTP upgrade for a known path and
// subprotocol, and is handed over as a WebSocket working on its users' own
// threads like a dialled one. No event loop: the listener and the sockets it
// accepts are plain transport sockets on both platforms.
#include <charconv>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/signal.h"
#include "base/task.h"
#include "transport/tcp.h"
#include "transport/wss/ssl_context.h"
#include "transport/wss/stream_core.h"
#include "transport/wss/websocket.h"

namespace vonra::transport::wss {

namespace {

// A client that connects and then stalls is dropped after this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// How long accepting pauses after the system refused a connection.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(ListenerOptions opts, std::unique_ptr<TCPListener> tcp_listener,
        detail::SSLContextPtr ssl_ctx)
      : options(std::move(opts)), tcp(std::move(tcp_listener)), ssl(std::move(ssl_ctx)) {}

  void acceptLoop();
  void handshake(std::shared_ptr<SocketStream> socket);

  const ListenerOptions options;
  // Closed by Stop; destroyed (the port given back) once the accepting task
  // has left it.
  std::unique_ptr<TCPListener> tcp;
  const detail::SSLContextPtr ssl;
  std::string host;
  std::uint16_t port = 0;
  Signal accepting_ended;

  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<detail::StreamCore>> handshaking;
};

void Listener::State::acceptLoop() {
  for (;;) {
    auto socket = tcp->Accept();
    if (socket) {
      handshake(std::move(*socket));
      continue;
    }
    {
      std::lock_guard lock(mu);
      if (stopped) break;
    }
    // Out of descriptors, or another refusal that passes: try again shortly.
    std::this_thread::sleep_for(kAcceptRetry);
  }
  accepting_ended.Fire();
}

void Listener::State::handshake(std::shared_ptr<SocketStream> socket) {
  auto core = detail::StreamCore::NewServer(std::move(socket), ssl.get());
  if (!core) return;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    std::erase_if(handshaking, [](const auto& weak) { return weak.expired(); });
    handshaking.push_back(*core);
  }
  // The handshake waits on the peer: a task of its own, bounded in time.
  (void)StartTask([self = shared_from_this(), core = *core] {
    auto info = core->ServerHandshake(Context::Background().WithTimeout(kHandshakeTimeout),
                                      self->options.paths);
    if (!info) return;  // the connection goes with the core
    std::lock_guard lock(self->mu);
    if (self->stopped || !self->options.on_accept) return;
    self->options.on_accept(std::make_shared<WebSocket>(core), std::move(*info));
  });
}

Result<std::unique_ptr<Listener>> Listener::Start(ListenerOptions options) {
  auto split = SplitHostPort(options.listen);
  if (!split) return Fail(Wrap("websocket listen", split.error()));
  std::uint16_t port = 0;
  const auto& p = split->port;
  if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      ec != std::errc() || end != p.data() + p.size()) {
    return Fail(Errorf("websocket listen {}: invalid port", options.listen));
  }
  const std::string host = split->host.empty() ? "0.0.0.0" : split->host;
  if (!ParseIP(host)) return Fail(Errorf("websocket listen {}: invalid address", options.listen));

  auto ssl_ctx = detail::newServerContext(options.tls);
  if (!ssl_ctx) return Fail(ssl_ctx.error());
  auto tcp = TCPListener::Listen(host, port);
  if (!tcp) return Fail(Wrap("websocket", tcp.error()));

  auto state = std::make_shared<State>(std::move(options), std::move(*tcp), std::move(*ssl_ctx));
  state->host = host;
  state->port = state->tcp->Port();
  if (auto started = StartTask([state] { state->acceptLoop(); }); !started) {
    return Fail(Wrap("websocket listen", started.error()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  Stop();
}

std::uint16_t Listener::Port() const {
  return state_->port;
}

std::string Listener::Address() const {
  if (state_->host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", state_->host, state_->port);
  }
  return fmt::format("{}:{}", state_->host, state_->port);
}

void Listener::Stop() {
  std::vector<std::shared_ptr<detail::StreamCore>> pending;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& weak : state_->handshaking) {
      if (auto core = weak.lock()) pending.push_back(std::move(core));
    }
    state_->handshaking.clear();
  }
  for (auto& core : pending)
    core->Abort(Error(kClosed));
  // The port is free again once Stop returns.
  state_->tcp->Close();
  state_->accepting_ended.Wait();
  state_->tcp.reset();
}

}  // namespace vonra::transport::wss
