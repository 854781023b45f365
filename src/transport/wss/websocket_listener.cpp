// The accepting side of the WebSocket transport: TLS with required client
// certificates, then the HTTP upgrade for a known path and subprotocol. The
// second of the two files of this folder that include Beast and Asio SSL.
#include <boost/beast/http.hpp>
#include <charconv>
#include <future>
#include <vector>

#include "base/net.h"
#include "base/text.h"
#include "transport/wss/ssl_context.h"
#include "transport/wss/websocket.h"
#include "transport/wss/websocket_core.h"

namespace vonra::transport::wss {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using detail::errorText;

// A client that connects and then stalls is dropped after this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// The upgrade request is a few hundred bytes; anything near this is abuse.
constexpr std::uint32_t kMaxRequestHeader = 16 * 1024;

// True when the comma-separated Sec-WebSocket-Protocol list offers `want`.
bool offers(std::string_view list, std::string_view want) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (TrimBlanks(list.substr(0, comma)) == want) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(ListenerOptions opts, std::shared_ptr<detail::Loop> accept_loop,
        std::shared_ptr<asio::ssl::context> ssl_ctx)
      : options(std::move(opts)),
        loop(std::move(accept_loop)),
        ssl(std::move(ssl_ctx)),
        acceptor(loop->Context()) {}

  void acceptNext();
  void handshake(std::shared_ptr<detail::WebSocketCore> core);
  // Hands an upgraded connection to its owner unless the listener stopped.
  void deliver(const std::shared_ptr<detail::WebSocketCore>& core, Handshake info);

  const ListenerOptions options;
  const std::shared_ptr<detail::Loop> loop;
  const std::shared_ptr<asio::ssl::context> ssl;
  tcp::acceptor acceptor;
  std::string host;
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<detail::WebSocketCore>> handshaking;
};

namespace {

// One connection's way from TCP to an upgraded WebSocket, on its own loop.
class ServerHandshake : public std::enable_shared_from_this<ServerHandshake> {
 public:
  ServerHandshake(std::shared_ptr<Listener::State> listener,
                  std::shared_ptr<detail::WebSocketCore> core)
      : listener_(std::move(listener)),
        core_(std::move(core)),
        deadline_(core_->Stream().get_executor()) {
    parser_.header_limit(kMaxRequestHeader);
  }

  void Start() {
    deadline_.expires_after(kHandshakeTimeout);
    deadline_.async_wait([core = core_](const boost::system::error_code& ec) {
      if (!ec) core->Abort(Error("websocket handshake timed out"));
    });
    core_->Stream().next_layer().async_handshake(
        asio::ssl::stream_base::server,
        [self = shared_from_this()](const boost::system::error_code& ec) {
          if (ec) return self->drop();
          self->readRequest();
        });
  }

 private:
  void readRequest() {
    http::async_read(core_->Stream().next_layer(), buffer_, parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       if (ec) return self->drop();
                       self->route();
                     });
  }

  void route() {
    const auto& req = parser_.get();
    std::string_view target(req.target().data(), req.target().size());
    const std::string path(target.substr(0, target.find('?')));
    const auto& paths = listener_->options.paths;
    const auto known = paths.find(path);
    if (known == paths.end()) return refuse(http::status::not_found, "404 page not found\n");
    if (!websocket::is_upgrade(req)) {
      return refuse(http::status::bad_request, "not a WebSocket handshake\n");
    }
    const auto offered = req[http::field::sec_websocket_protocol];
    if (!offers(std::string_view(offered.data(), offered.size()), known->second)) {
      return refuse(http::status::bad_request,
                    fmt::format("subprotocol \"{}\" required\n", known->second));
    }

    info_.path = path;
    info_.subprotocol = known->second;
    info_.peer_common_name = detail::peerCommonName(core_->Stream().next_layer().native_handle());
    for (const auto& field : req) {
      info_.request_headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
    }
    core_->Stream().set_option(
        websocket::stream_base::decorator([proto = known->second](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, proto);
        }));
    core_->Stream().async_accept(req,
                                 [self = shared_from_this()](const boost::system::error_code& ec) {
                                   if (ec) return self->drop();
                                   self->deadline_.cancel();
                                   self->core_->Begin(self->info_.subprotocol);
                                   self->listener_->deliver(self->core_, std::move(self->info_));
                                 });
  }

  void refuse(http::status status, std::string body) {
    response_.result(status);
    response_.version(11);
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.set(http::field::connection, "close");
    response_.body() = std::move(body);
    response_.prepare_payload();
    http::async_write(core_->Stream().next_layer(), response_,
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                        self->drop();
                      });
  }

  void drop() {
    deadline_.cancel();
    core_->Abort(Error("websocket handshake failed"));
  }

  std::shared_ptr<Listener::State> listener_;
  std::shared_ptr<detail::WebSocketCore> core_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  Handshake info_;
};

}  // namespace

void Listener::State::acceptNext() {
  // Each connection gets a loop (and thread) of its own, and is accepted
  // straight onto it: a socket cannot move from one loop to another on
  // Windows, where its handle stays tied to the first loop's completion port.
  auto core = std::make_shared<detail::WebSocketCore>(detail::Loop::Start(), ssl);
  acceptor.async_accept(core->Socket(),
                        [self = shared_from_this(), core](const boost::system::error_code& ec) {
                          if (ec == asio::error::operation_aborted || !self->acceptor.is_open())
                            return;
                          if (!ec) self->handshake(core);
                          self->acceptNext();
                        });
}

void Listener::State::handshake(std::shared_ptr<detail::WebSocketCore> core) {
  boost::system::error_code ec;
  core->Socket().set_option(tcp::no_delay(true), ec);
  core->Configure();
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    std::erase_if(handshaking, [](const auto& weak) { return weak.expired(); });
    handshaking.push_back(core);
  }
  auto hs = std::make_shared<ServerHandshake>(shared_from_this(), core);
  core->Post([hs] { hs->Start(); });
}

void Listener::State::deliver(const std::shared_ptr<detail::WebSocketCore>& core, Handshake info) {
  std::lock_guard lock(mu);
  if (stopped || !options.on_accept) {
    core->Abort(Error(kClosed));
    return;
  }
  options.on_accept(std::make_shared<WebSocket>(core), std::move(info));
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
  auto ssl = std::make_shared<asio::ssl::context>(ssl_ctx->release());

  auto loop = detail::Loop::Start();
  auto state = std::make_shared<State>(std::move(options), loop, std::move(ssl));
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
  std::vector<std::shared_ptr<detail::WebSocketCore>> pending;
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
