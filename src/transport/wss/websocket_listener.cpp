// The accepting side of the WebSocket transport: an Asio acceptor on an
// event loop of its own takes the TCP connections; each then gets a task for
// its TLS handshake (client certificates required) and the HTTP upgrade for a
// known path and subprotocol, and is handed over as a WebSocket working on
// its users' own threads like a dialled one.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <future>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/task.h"
#include "transport/tcp.h"
#include "transport/wss/ssl_context.h"
#include "transport/wss/stream_core.h"
#include "transport/wss/websocket.h"

namespace vonra::transport::wss {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A client that connects and then stalls is dropped after this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An io_context with a detached thread of its own that runs it until
// Release() (and then until its last handler has run).
class Loop {
 public:
  static std::shared_ptr<Loop> Start() {
    std::shared_ptr<Loop> loop(new Loop());
    std::thread([loop] { loop->ioc_.run(); }).detach();
    return loop;
  }
  asio::io_context& Context() { return ioc_; }
  void Release() { guard_.reset(); }

 private:
  Loop() = default;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
};

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(ListenerOptions opts, std::shared_ptr<Loop> accept_loop, detail::SSLContextPtr ssl_ctx)
      : options(std::move(opts)),
        loop(std::move(accept_loop)),
        ssl(std::move(ssl_ctx)),
        acceptor(loop->Context()) {}

  void acceptNext();
  void handshake(tcp::socket socket);

  const ListenerOptions options;
  const std::shared_ptr<Loop> loop;
  const detail::SSLContextPtr ssl;
  tcp::acceptor acceptor;
  std::string host;
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<detail::StreamCore>> handshaking;
};

void Listener::State::acceptNext() {
  acceptor.async_accept(
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (!ec) self->handshake(std::move(socket));
        self->acceptNext();
      });
}

void Listener::State::handshake(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto fd = socket.release(ec);
  if (ec) return;
  auto core = detail::StreamCore::NewServer(AdoptSocket(static_cast<SocketHandle>(fd)), ssl.get());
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
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(split->host.empty() ? "0.0.0.0" : split->host, ec);
  if (ec) return Fail(Errorf("websocket listen {}: invalid address", options.listen));

  auto ssl_ctx = detail::newServerContext(options.tls);
  if (!ssl_ctx) return Fail(ssl_ctx.error());

  auto loop = Loop::Start();
  auto state = std::make_shared<State>(std::move(options), loop, std::move(*ssl_ctx));
  const tcp::endpoint endpoint(address, port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    loop->Release();
    return Fail(Errorf("websocket listen {}: {}", state->options.listen, errorText(ec)));
  }
  state->host = address.to_string();
  state->port = state->acceptor.local_endpoint().port();
  loop->Context().post([state] { state->acceptNext(); });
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
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(state_->loop->Context(), [state = state_, &closed] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    closed.set_value();
  });
  done.wait();
  state_->loop->Release();
}

}  // namespace vonra::transport::wss
