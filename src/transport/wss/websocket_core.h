// The inside of a WebSocket connection, private to this folder and included
// only by its two Asio files (websocket_core.cpp: the byte stream and the
// client handshake; websocket_listener.cpp: the accept side).
//
// A WebSocketCore owns the TLS WebSocket stream and the event loop it runs
// on. Only the loop's thread touches the stream; the blocking calls of other
// threads post work to it and wait on the core's condition variable. Every
// handler holds the core by shared_ptr, and the loop's thread runs until the
// core is destroyed, so posted work always runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::transport::wss::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

// An io_context with a detached thread of its own that runs it until
// Release() (and then until its last handler has run).
class Loop {
 public:
  static std::shared_ptr<Loop> Start();
  asio::io_context& Context() { return ioc_; }
  void Release() { guard_.reset(); }

 private:
  Loop() = default;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
};

// The text of a Boost error, the way Go prints its network errors ("connection
// refused"): the first letter in lower case.
std::string errorText(const boost::system::error_code& ec);

class WebSocketCore : public std::enable_shared_from_this<WebSocketCore> {
 public:
  WebSocketCore(std::shared_ptr<Loop> loop, std::shared_ptr<asio::ssl::context> ssl);
  ~WebSocketCore();
  WebSocketCore(const WebSocketCore&) = delete;
  WebSocketCore& operator=(const WebSocketCore&) = delete;

  // The stream, for the handshakes: loop thread only (or before any work
  // was posted).
  WsStream& Stream() { return ws_; }
  tcp::socket& Socket() { return ws_.next_layer().next_layer(); }
  template <typename F>
  void Post(F&& f) {
    asio::post(loop_->Context(), std::forward<F>(f));
  }

  // Options both roles share; before the handshake.
  void Configure();
  // Called on the loop thread once the handshake is done: the stream starts
  // reading ahead.
  void Begin(std::string subprotocol);
  const std::string& Subprotocol() const { return subprotocol_; }

  // The blocking operations behind WebSocket (never on the loop thread).
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf);
  [[nodiscard]] Result<void> Write(std::string_view data, bool text);
  [[nodiscard]] Result<void> Close(std::uint16_t status, std::string_view reason);
  // Ends the connection with `why` at once: blocked and later calls fail
  // with it; the socket is closed on the loop thread. Any thread.
  void Abort(Error why);

 private:
  struct WriteOp {
    enum class Kind { kBinary, kText, kClose } kind;
    std::string_view data;           // owned by the waiting caller
    websocket::close_reason reason;  // kClose
    bool done = false;
    std::optional<Error> error;
  };

  // Read-side (loop thread unless noted).
  void startReadLocked();  // any thread, mu_ held
  void doRead();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  Error readError(const boost::system::error_code& ec);

  // Write side.
  [[nodiscard]] Result<void> enqueueAndWait(std::shared_ptr<WriteOp> op);
  void enqueueLocked(std::shared_ptr<WriteOp> op);
  void doWrite();
  void onWritten(const std::shared_ptr<WriteOp>& op, const boost::system::error_code& ec);
  void onClosed(const std::shared_ptr<WriteOp>& op, const boost::system::error_code& ec);
  // Queues a close nobody waits for (mu_ held).
  void closeLocked(std::uint16_t status);
  void armCloseTimer();
  void closeSocket();

  // Member order matters for destruction: the stream goes first, then the
  // loop is released, and the loop itself is destroyed last.
  std::shared_ptr<Loop> loop_;
  struct LoopRelease {
    Loop* loop;
    ~LoopRelease() { loop->Release(); }
  } release_{loop_.get()};
  std::shared_ptr<asio::ssl::context> ssl_;
  WsStream ws_;
  asio::steady_timer close_timer_;
  std::string subprotocol_;

  std::mutex mu_;
  std::condition_variable cv_;

  // Incoming bytes: [head_, tail_) of in_ are read but not yet consumed. At
  // most one read is in flight, into [tail_, end); head_ and tail_ go back to
  // the start only while none is.
  std::unique_ptr<char[]> in_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool reading_ = false;
  bool began_ = false;
  std::optional<Error> read_end_;  // delivered once the buffer is empty

  // Outgoing messages in order; the front one is in flight while writing_.
  std::deque<std::shared_ptr<WriteOp>> writes_;
  bool writing_ = false;
  bool close_requested_ = false;
  std::optional<Error> broken_;  // set once the connection is over
};

}  // namespace vonra::transport::wss::detail
