// The WebSocket byte stream and the client's opening handshake. One of the
// two files of this folder that include Beast and Asio SSL (slow to compile).
#include "transport/wss/websocket_core.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <future>
#include <stop_token>
#include <thread>

#include "transport/wss/ssl_context.h"
#include "transport/wss/url.h"
#include "transport/wss/websocket.h"

namespace vonra::transport::wss {
namespace detail {

namespace {

namespace http = beast::http;

// Read-ahead buffer of a connection, and the least free room worth reading
// into: a slow consumer holds at most this much, and the peer waits in TCP.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMinReadRoom = 64 * 1024;
// Client frames are masked into a buffer of this size before TLS sees them;
// Beast's default of 4 KiB would cut every yamux frame into many records.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// How long the peer has to answer our close before the TCP connection is
// simply dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

bool cleanClose(std::uint16_t code) {
  return code == kStatusNormalClosure || code == kStatusGoingAway;
}

}  // namespace

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::shared_ptr<Loop> Loop::Start() {
  std::shared_ptr<Loop> loop(new Loop());
  std::thread([loop] { loop->ioc_.run(); }).detach();
  return loop;
}

WebSocketCore::WebSocketCore(std::shared_ptr<Loop> loop, std::shared_ptr<asio::ssl::context> ssl)
    : loop_(std::move(loop)),
      ssl_(std::move(ssl)),
      ws_(loop_->Context(), *ssl_),
      close_timer_(loop_->Context()),
      in_(new char[kReadBuffer]) {}

WebSocketCore::~WebSocketCore() = default;

void WebSocketCore::Configure() {
  // No size limit: message boundaries mean nothing here, and the read-ahead
  // buffer bounds memory whatever the size of a message.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(kWriteBuffer);
  ws_.binary(true);
}

void WebSocketCore::Begin(std::string subprotocol) {
  subprotocol_ = std::move(subprotocol);
  std::lock_guard lock(mu_);
  began_ = true;
  // Reading starts at once, so the peer's pings are answered even before
  // the first Read.
  startReadLocked();
}

// ---- reading ----

Result<std::size_t> WebSocketCore::Read(std::span<char> buf) {
  if (loop_->Context().get_executor().running_in_this_thread()) {
    return Fail(Error("websocket: blocking call on the connection's own event loop"));
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (tail_ > head_) {
      const std::size_t n = std::min(buf.size(), tail_ - head_);
      std::memcpy(buf.data(), in_.get() + head_, n);
      head_ += n;
      if (head_ == tail_ && !reading_) head_ = tail_ = 0;
      startReadLocked();
      return n;
    }
    if (read_end_) return Fail(*read_end_);
    startReadLocked();
    cv_.wait(lock);
  }
}

void WebSocketCore::startReadLocked() {
  if (!began_ || reading_ || read_end_ || kReadBuffer - tail_ < kMinReadRoom) return;
  reading_ = true;
  Post([self = shared_from_this()] { self->doRead(); });
}

void WebSocketCore::doRead() {
  char* into;
  std::size_t room;
  {
    std::lock_guard lock(mu_);
    if (read_end_) {
      reading_ = false;
      cv_.notify_all();
      return;
    }
    into = in_.get() + tail_;
    room = kReadBuffer - tail_;
  }
  ws_.async_read_some(asio::buffer(into, room),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t n) { self->onRead(ec, n); });
}

void WebSocketCore::onRead(const boost::system::error_code& ec, std::size_t n) {
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    reading_ = false;
    if (ec) {
      const Error why = readError(ec);
      if (!read_end_) read_end_ = why;
      // A close from the peer has been answered and the connection torn
      // down by Beast; any other failure drops the connection here.
      if (ec == websocket::error::closed) {
        if (!broken_) broken_ = Error(kClosed);
      } else if (!broken_) {
        failure = why;
      }
    } else if (ws_.got_text()) {
      if (!read_end_) {
        read_end_ = Error(kTextMessage,
                          "failed to read: unexpected text message (closed with status 1003)");
      }
      // Queued before the reader learns of it, so that a Close it makes in
      // answer comes too late to change the status.
      closeLocked(kStatusUnsupportedData);
    } else {
      tail_ += n;
      startReadLocked();
    }
  }
  cv_.notify_all();
  if (failure) Abort(*failure);
}

Error WebSocketCore::readError(const boost::system::error_code& ec) {
  // The peer's close ends the read either directly or, when our own close
  // was under way and took the peer's answer, by aborting it.
  const bool got_close =
      ec == websocket::error::closed ||
      (ec == asio::error::operation_aborted && ws_.reason().code != websocket::close_code::none);
  if (got_close) {
    const auto& reason = ws_.reason();
    if (cleanClose(reason.code)) return Error(kEOF);
    std::string text = fmt::format("websocket closed by the peer with status {}", reason.code);
    if (!reason.reason.empty())
      text += fmt::format(" ({})", std::string_view(reason.reason.data(), reason.reason.size()));
    return Error(text);
  }
  if (broken_) return *broken_;
  return Errorf("websocket read: {}", errorText(ec));
}

// ---- writing ----

Result<void> WebSocketCore::Write(std::string_view data, bool text) {
  auto op = std::make_shared<WriteOp>();
  op->kind = text ? WriteOp::Kind::kText : WriteOp::Kind::kBinary;
  op->data = data;
  return enqueueAndWait(std::move(op));
}

Result<void> WebSocketCore::Close(std::uint16_t status, std::string_view reason) {
  auto op = std::make_shared<WriteOp>();
  op->kind = WriteOp::Kind::kClose;
  // A close frame carries at most 123 bytes of reason.
  op->reason.code = status;
  op->reason.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), 123));
  {
    std::lock_guard lock(mu_);
    // A second close, or a close after the connection ended, has nothing
    // left to do.
    if (close_requested_ || broken_) return Ok();
  }
  return enqueueAndWait(std::move(op));
}

Result<void> WebSocketCore::enqueueAndWait(std::shared_ptr<WriteOp> op) {
  std::unique_lock lock(mu_);
  if (broken_) return Fail(*broken_);
  if (close_requested_) return Fail(Error(kClosed));
  if (loop_->Context().get_executor().running_in_this_thread()) {
    // Waiting here would stall the loop that has to do the work. A close
    // (a connection dropped from a handler) goes out without waiting;
    // anything else is a caller's mistake.
    if (op->kind != WriteOp::Kind::kClose) {
      return Fail(Error("websocket: blocking call on the connection's own event loop"));
    }
    enqueueLocked(std::move(op));
    return Ok();
  }
  enqueueLocked(op);
  cv_.wait(lock, [&] { return op->done; });
  if (op->error) return Fail(*op->error);
  return Ok();
}

void WebSocketCore::enqueueLocked(std::shared_ptr<WriteOp> op) {
  if (op->kind == WriteOp::Kind::kClose) {
    close_requested_ = true;
    // A write stuck in front of the close (a peer that reads nothing) must
    // not hold the close up for ever.
    Post([self = shared_from_this()] { self->armCloseTimer(); });
  }
  writes_.push_back(std::move(op));
  if (!writing_) {
    writing_ = true;
    Post([self = shared_from_this()] { self->doWrite(); });
  }
}

void WebSocketCore::doWrite() {
  std::shared_ptr<WriteOp> op;
  {
    std::lock_guard lock(mu_);
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    if (broken_) {
      for (auto& queued : writes_) {
        queued->done = true;
        if (queued->kind != WriteOp::Kind::kClose) queued->error = *broken_;
      }
      writes_.clear();
      writing_ = false;
      cv_.notify_all();
      return;
    }
    op = writes_.front();
  }
  auto self = shared_from_this();
  if (op->kind == WriteOp::Kind::kClose) {
    ws_.async_close(op->reason,
                    [self, op](const boost::system::error_code& ec) { self->onClosed(op, ec); });
    return;
  }
  ws_.binary(op->kind == WriteOp::Kind::kBinary);
  ws_.async_write(
      asio::buffer(op->data.data(), op->data.size()),
      [self, op](const boost::system::error_code& ec, std::size_t) { self->onWritten(op, ec); });
}

void WebSocketCore::onWritten(const std::shared_ptr<WriteOp>& op,
                              const boost::system::error_code& ec) {
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    writes_.pop_front();
    op->done = true;
    if (ec) {
      if (broken_) {
        op->error = *broken_;
      } else if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
        op->error = Error(kClosed);
      } else {
        op->error = Errorf("websocket write: {}", errorText(ec));
        failure = op->error;
      }
    }
  }
  cv_.notify_all();
  if (failure) Abort(*failure);
  doWrite();
}

void WebSocketCore::onClosed(const std::shared_ptr<WriteOp>& op, const boost::system::error_code&) {
  // Whatever the outcome, the connection is over: the close went out, or the
  // connection had failed already. Beast has torn the stream down; the
  // socket is closed here as well for the ways it has not.
  close_timer_.cancel();
  {
    std::lock_guard lock(mu_);
    writes_.pop_front();
    op->done = true;
    if (!broken_) broken_ = Error(kClosed);
    if (!read_end_ && !reading_) {
      // The close handshake consumed the peer's close: that is the end of
      // the stream for a reader still draining the buffer.
      read_end_ = cleanClose(ws_.reason().code) ? Error(kEOF) : *broken_;
    }
  }
  cv_.notify_all();
  closeSocket();
  doWrite();
}

void WebSocketCore::closeLocked(std::uint16_t status) {
  if (close_requested_ || broken_) return;
  auto op = std::make_shared<WriteOp>();
  op->kind = WriteOp::Kind::kClose;
  op->reason.code = status;
  enqueueLocked(std::move(op));
}

void WebSocketCore::armCloseTimer() {
  close_timer_.expires_after(kCloseTimeout);
  close_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->Abort(Error(kClosed));
  });
}

// ---- teardown ----

void WebSocketCore::Abort(Error why) {
  {
    std::lock_guard lock(mu_);
    if (!broken_) broken_ = why;
    if (!read_end_) read_end_ = *broken_;
  }
  cv_.notify_all();
  // Closing the socket completes the operations in flight with an error;
  // their handlers fail whatever is still queued.
  Post([self = shared_from_this()] { self->closeSocket(); });
}

void WebSocketCore::closeSocket() {
  boost::system::error_code ignored;
  close_timer_.cancel();
  // Cancelled first, then closed: a send stuck on a peer that reads nothing
  // must end now. On Windows the cancel (CancelIoEx) is what ends it; under
  // Wine closing the socket alone left it pending for ever.
  Socket().cancel(ignored);
  Socket().close(ignored);
}

}  // namespace detail

// ---- the handle ----

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketCore> core) : core_(std::move(core)) {}

WebSocket::~WebSocket() {
  core_->Abort(Error(kClosed));
}

Result<std::size_t> WebSocket::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  return core_->Read(buf);
}

Result<void> WebSocket::Write(std::string_view data) {
  return core_->Write(data, false);
}

Result<void> WebSocket::WriteText(std::string_view text) {
  return core_->Write(text, true);
}

Result<void> WebSocket::Close() {
  return core_->Close(kStatusNormalClosure, "");
}

Result<void> WebSocket::CloseWithStatus(std::uint16_t status, std::string_view reason) {
  return core_->Close(status, reason);
}

void WebSocket::Abort() {
  core_->Abort(Error(kClosed));
}

const std::string& WebSocket::Subprotocol() const {
  return core_->Subprotocol();
}

// ---- the client's opening handshake ----

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using detail::errorText;

// Resolve, connect, TLS, upgrade: one step after the other on the
// connection's loop thread; the dialling thread waits for the outcome.
class ClientHandshake : public std::enable_shared_from_this<ClientHandshake> {
 public:
  ClientHandshake(std::shared_ptr<detail::WebSocketCore> core, detail::WSSURL url,
                  std::string subprotocol)
      : core_(std::move(core)),
        url_(std::move(url)),
        subprotocol_(std::move(subprotocol)),
        resolver_(core_->Stream().get_executor()) {}

  std::future<std::optional<Error>> Run() {
    auto outcome = done_.get_future();
    core_->Post([self = shared_from_this()] { self->resolve(); });
    return outcome;
  }

  void Cancel() {
    core_->Post([self = shared_from_this()] { self->resolver_.cancel(); });
  }

 private:
  void resolve() {
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = shared_from_this()](const boost::system::error_code& ec,
                                    tcp::resolver::results_type results) {
          if (ec) return self->finish(Errorf("lookup {}: {}", self->url_.host, errorText(ec)));
          self->connect(results);
        });
  }

  void connect(const tcp::resolver::results_type& endpoints) {
    // Each address in turn, as Go's dialer does; the operating system's
    // connect time-out bounds each.
    asio::async_connect(
        core_->Socket(), endpoints,
        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
          if (ec) {
            return self->finish(
                Errorf("dial tcp {}:{}: {}", self->url_.host, self->url_.port, errorText(ec)));
          }
          boost::system::error_code ignored;
          self->core_->Socket().set_option(tcp::no_delay(true), ignored);
          self->tlsHandshake();
        });
  }

  void tlsHandshake() {
    core_->Stream().next_layer().async_handshake(
        asio::ssl::stream_base::client,
        [self = shared_from_this()](const boost::system::error_code& ec) {
          if (ec) {
            auto& tls = self->core_->Stream().next_layer();
            const std::string why = detail::verifyFailure(tls.native_handle());
            if (!why.empty())
              return self->finish(Errorf("tls: failed to verify certificate: {}", why));
            return self->finish(Errorf("tls handshake: {}", errorText(ec)));
          }
          self->upgrade();
        });
  }

  void upgrade() {
    auto& ws = core_->Stream();
    ws.set_option(
        websocket::stream_base::decorator([proto = subprotocol_](websocket::request_type& req) {
          // Only the handshake's own headers go out, and Host.
          req.erase(http::field::user_agent);
          req.set(http::field::sec_websocket_protocol, proto);
        }));
    ws.async_handshake(
        response_, url_.authority, url_.target,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onUpgraded(ec); });
  }

  void onUpgraded(const boost::system::error_code& ec) {
    if (ec == websocket::error::upgrade_declined) {
      return finish(
          Errorf("expected handshake response status code 101 but got {}", response_.result_int()));
    }
    if (ec) return finish(Errorf("websocket handshake: {}", errorText(ec)));
    const std::string chosen(response_[http::field::sec_websocket_protocol]);
    if (!chosen.empty() && chosen != subprotocol_) {
      return finish(Errorf("websocket handshake: server chose subprotocol \"{}\", not \"{}\"",
                           chosen, subprotocol_));
    }
    core_->Begin(subprotocol_);
    finish(std::nullopt);
  }

  void finish(std::optional<Error> error) { done_.set_value(std::move(error)); }

  std::shared_ptr<detail::WebSocketCore> core_;
  detail::WSSURL url_;
  std::string subprotocol_;
  tcp::resolver resolver_;
  websocket::response_type response_;
  std::promise<std::optional<Error>> done_;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                        std::string_view subprotocol, const TLSClientConfig& tls) {
  auto parsed = detail::parseWSSURL(url);
  if (!parsed) return Fail(parsed.error());
  auto ssl_ctx = detail::newClientContext(tls);
  if (!ssl_ctx) return Fail(ssl_ctx.error());
  auto ssl = std::make_shared<detail::asio::ssl::context>(ssl_ctx->release());

  auto core = std::make_shared<detail::WebSocketCore>(detail::Loop::Start(), std::move(ssl));
  // The connection (and its loop) is dropped on every failure below.
  auto ws = std::make_shared<WebSocket>(core);
  if (auto r = detail::expectServerName(core->Stream().next_layer().native_handle(), parsed->host);
      !r) {
    return Fail(r.error());
  }
  core->Configure();

  auto handshake = std::make_shared<ClientHandshake>(core, *parsed, std::string(subprotocol));
  auto outcome = handshake->Run();
  std::optional<Error> error;
  {
    // Ending the context drops the connection, which fails the step in
    // progress.
    std::stop_callback cancel(ctx.Token(), [&] {
      handshake->Cancel();
      core->Abort(Error(kClosed));
    });
    error = outcome.get();
  }
  if (error) {
    if (auto ctx_err = ctx.Err()) return Fail(*ctx_err);
    return Fail(*error);
  }
  return ws;
}

}  // namespace vonra::transport::wss
