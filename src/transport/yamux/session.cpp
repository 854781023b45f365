/*
 * Holds the public Session handle, which wraps a SessionCore. Client and Server both go through
 * start, which checks the Config, builds the core and starts its threads before a handle exists.
 * Every other method forwards to the core. OpenStream and AcceptStream wrap the core's stream
 * state in a Stream that shares the same core. Destroying the handle shuts the session down just
 * as Close does.
 */
#include "transport/yamux/session.h"

#include "transport/yamux/core.h"

namespace vonra::transport::yamux {
namespace {

// Rejects a zero backlog, non-positive ping and write time-outs, and a stream window below
// kInitialWindow. The keep-alive interval is checked only when keep-alive is on. Stream open and
// close time-outs of zero pass; only negative ones fail.
[[nodiscard]] Result<void> verify(const Config& c) {
  if (c.accept_backlog == 0) return Fail(Error("yamux: backlog must be positive"));
  if (c.keep_alive && c.keep_alive_interval.count() <= 0) {
    return Fail(Error("yamux: keep-alive interval must be positive"));
  }
  if (c.ping_timeout.count() <= 0) return Fail(Error("yamux: ping time-out must be positive"));
  if (c.connection_write_timeout.count() <= 0) {
    return Fail(Error("yamux: connection write time-out must be positive"));
  }
  if (c.max_stream_window < kInitialWindow) {
    return Fail(Errorf("yamux: stream window must be at least {}", kInitialWindow));
  }
  if (c.stream_open_timeout.count() < 0 || c.stream_close_timeout.count() < 0) {
    return Fail(Error("yamux: stream time-outs must not be negative"));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Client(std::shared_ptr<transport::Stream> conn,
                                                 const Config& config) {
  return start(std::move(conn), config, true);
}

Result<std::unique_ptr<Session>> Session::Server(std::shared_ptr<transport::Stream> conn,
                                                 const Config& config) {
  return start(std::move(conn), config, false);
}

Result<std::unique_ptr<Session>> Session::start(std::shared_ptr<transport::Stream> conn,
                                                const Config& config, bool client) {
  // The config is checked before the core is built, so a rejected config starts no threads.
  if (auto ok = verify(config); !ok) return Fail(ok.error());
  auto core = std::make_shared<detail::SessionCore>(std::move(conn), config, client);
  // A failed Start returns its error without creating a Session, so no handle destructor runs for
  // this core.
  if (auto started = core->Start(); !started) return Fail(started.error());
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

// Stream handles from OpenStream and AcceptStream hold their own shared_ptr to the core, so the
// core outlives this handle while any of them exist.
Session::~Session() {
  core_->Shutdown(Error(kSessionShutdown));
}

Result<std::shared_ptr<Stream>> Session::OpenStream(const Context& ctx) {
  auto st = core_->OpenStream(ctx);
  if (!st) return Fail(st.error());
  return std::make_shared<Stream>(core_, std::move(*st));
}

Result<std::shared_ptr<Stream>> Session::AcceptStream(const Context& ctx) {
  auto st = core_->AcceptStream(ctx);
  if (!st) return Fail(st.error());
  return std::make_shared<Stream>(core_, std::move(*st));
}

// Always returns Ok; the recorded reason is kSessionShutdown, the same one the destructor passes.
Result<void> Session::Close() {
  core_->Shutdown(Error(kSessionShutdown));
  return Ok();
}

Result<void> Session::GoAway() {
  return core_->GoAway();
}

Result<std::chrono::nanoseconds> Session::Ping() {
  return core_->Ping();
}

const Signal& Session::Done() const {
  return core_->Done();
}

bool Session::IsClosed() const {
  return core_->IsClosed();
}

std::optional<Error> Session::Err() const {
  return core_->Err();
}

std::size_t Session::NumStreams() const {
  return core_->NumStreams();
}

}  // namespace vonra::transport::yamux
