// yamux: many bidirectional streams over one blocking byte stream (the
// relay's WebSocket; a socket or a pipe in tests), in the client or the server
// role, byte for byte compatible with the widely used Go implementation.
//
//   auto sess = yamux::Session::Client(byte_stream);
//   if (!sess) return Fail(Wrap("yamux client", sess.error()));
//   auto stream = (*sess)->OpenStream(ctx);
//
// Each session runs three threads of its own, all detached: a reader that
// takes frames off the byte stream and dispatches them, a writer that puts
// queued frames on it, and a watch that keeps the timers (keep-alive pings,
// stream open and close time-outs). Frames reach the byte stream in batches,
// one write each; a stream's frames that cannot be handed over within the
// write time-out (because an earlier write is stuck on a peer that stopped
// reading) fail that write and reset that stream, and the session goes on.
// A peer that stays stuck is found by the keep-alive: its ping goes
// unanswered, the session ends and the byte stream is dropped, which ends
// the stuck write. A Session may be destroyed from any thread; that
// closes it without waiting for its threads, which end once the byte stream
// fails their reads and writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "transport/stream.h"

namespace vonra::transport::yamux {

// Operations on a session that has ended (the message adds why).
inline const ErrorKind kSessionShutdown{"session shutdown"};
// The peer sent a go-away: it takes no new streams.
inline const ErrorKind kRemoteGoAway{"remote end is not accepting connections"};
// The stream was reset, by the peer or by us.
inline const ErrorKind kStreamReset{"stream reset"};
// A write after this side closed the stream.
inline const ErrorKind kStreamClosed{"stream closed"};
// A write whose frames the byte stream did not take in time; its stream is
// reset, the session goes on.
inline const ErrorKind kWriteTimeout{"connection write timeout"};
// Reasons a session ends by itself.
inline const ErrorKind kKeepAliveTimeout{"keepalive timeout"};
inline const ErrorKind kStreamOpenTimeout{"stream open timeout"};
inline const ErrorKind kProtocolError{"yamux protocol error"};
// The peer ended the session with a go-away carrying an error code.
inline const ErrorKind kRemoteError{"remote yamux error"};
// A ping that found no answer in time.
inline const ErrorKind kPingTimeout{"ping timeout"};
// Every stream identifier of this side has been used.
inline const ErrorKind kStreamsExhausted{"streams exhausted"};

struct Config {
  // Inbound streams not yet accepted; a further stream the peer opens is
  // reset. Also the number of our own streams that may wait for the peer's
  // acknowledgement at once (OpenStream waits beyond that).
  std::size_t accept_backlog = 256;
  // A ping every keep_alive_interval; no answer within ping_timeout ends
  // the session.
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(30);
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(10);
  // A frame that cannot be handed to the byte stream within this time fails
  // its write (kWriteTimeout) and resets its stream; the session lives on.
  std::chrono::milliseconds connection_write_timeout = std::chrono::seconds(10);
  // The receive window of each stream. At the protocol's initial 256 KiB the
  // window never grows; at most this much is buffered per stream.
  std::uint32_t max_stream_window = 256 * 1024;
  // The peer must acknowledge a stream we opened within this time, or the
  // whole session is closed. Zero: no limit.
  std::chrono::milliseconds stream_open_timeout = std::chrono::seconds(75);
  // After we close a stream, the peer must end its direction within this
  // time, or the stream is reset. Zero: no limit.
  std::chrono::milliseconds stream_close_timeout = std::chrono::minutes(5);
};

namespace detail {
class SessionCore;
struct StreamState;
}  // namespace detail

// One stream of a session. Read, Write and Close follow transport::Stream:
// Close sends FIN and ends only our direction; reading goes on until the
// peer's FIN, after which Read reports kEOF. A stream dropped without Close
// is closed the same way.
class Stream final : public transport::Stream {
 public:
  Stream(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<detail::StreamState> state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  [[nodiscard]] Result<void> Write(std::string_view data) override;
  // The pieces' frames go out together (one byte-stream write when nobody
  // else is writing).
  [[nodiscard]] Result<void> WriteV(std::span<const std::string_view> pieces) override;
  [[nodiscard]] Result<void> Close() override;
  // Abandons the stream in both directions at once (RST): blocked and later
  // calls fail with kStreamReset here, and the peer's do too.
  void Reset() override;
  // Reset either way, or the session ended.
  bool Abandoned() const override;

  std::uint32_t StreamID() const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

class Session {
 public:
  // A session over `conn`, which it owns from now on and closes when it ends.
  // Fails only for a Config it cannot work with.
  [[nodiscard]] static Result<std::unique_ptr<Session>> Client(
      std::shared_ptr<transport::Stream> conn, const Config& config = {});
  [[nodiscard]] static Result<std::unique_ptr<Session>> Server(
      std::shared_ptr<transport::Stream> conn, const Config& config = {});

  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream towards the peer. Waits only while accept_backlog of our
  // streams still wait for the peer's acknowledgement, or until `ctx` ends.
  [[nodiscard]] Result<std::shared_ptr<Stream>> OpenStream(const Context& ctx);
  // The next stream the peer opened, waiting for one until `ctx` ends.
  [[nodiscard]] Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx);

  // Ends the session: every blocked and later call, on the session and on its
  // streams, fails with kSessionShutdown (data already received stays
  // readable). Closing twice does nothing.
  Result<void> Close();
  // Tells the peer we take no new streams; those it still opens are reset.
  [[nodiscard]] Result<void> GoAway();
  // Sends a ping and waits for the answer; the round-trip time.
  [[nodiscard]] Result<std::chrono::nanoseconds> Ping();

  // Fires once, when the session has ended for whatever reason.
  const Signal& Done() const;
  bool IsClosed() const;
  // Why the session ended (kSessionShutdown after Close), or nothing while it
  // runs.
  std::optional<Error> Err() const;
  // Streams open or waiting to be accepted.
  std::size_t NumStreams() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core);
  [[nodiscard]] static Result<std::unique_ptr<Session>> start(
      std::shared_ptr<transport::Stream> conn, const Config& config, bool client);

  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace vonra::transport::yamux
