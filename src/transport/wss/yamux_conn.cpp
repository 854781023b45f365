// The yamux adapter (YamuxConn) and the WSS dial operations.
#include "transport/wss/yamux_conn.h"

#include <fmt/format.h>

#include <chrono>

#include "base/task.h"
#include "transport/wss/websocket.h"

namespace vonra::transport {

namespace {

// What the adapter and its watcher share: the watcher keeps the session
// alive until it has ended, whoever drops the adapter.
struct YamuxShared {
  explicit YamuxShared(std::unique_ptr<yamux::Session> s) : sess(std::move(s)) {}
  std::unique_ptr<yamux::Session> sess;
  Signal done;
};

class YamuxConn final : public DeviceConn {
 public:
  explicit YamuxConn(std::unique_ptr<yamux::Session> session)
      : shared_(std::make_shared<YamuxShared>(std::move(session))) {}

  // The watcher: fires done once the session has shut down, then ends.
  [[nodiscard]] Result<void> StartWatcher() {
    return StartTask([shared = shared_] {
      shared->sess->Done().Wait();
      shared->done.Fire();
    });
  }

  ~YamuxConn() override { (void)shared_->sess->Close(); }

  YamuxConn(const YamuxConn&) = delete;
  YamuxConn& operator=(const YamuxConn&) = delete;

  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx) override {
    auto stream = shared_->sess->AcceptStream(ctx);
    if (!stream) return Fail(stream.error());
    return std::shared_ptr<Stream>(std::move(*stream));
  }

  Result<void> Close() override { return shared_->sess->Close(); }

  Signal& Done() override { return shared_->done; }

  Result<std::shared_ptr<Stream>> OpenStreamSync(const Context& ctx) override {
    auto stream = shared_->sess->OpenStream(ctx);
    if (!stream) return Fail(stream.error());
    return std::shared_ptr<Stream>(std::move(*stream));
  }

 private:
  std::shared_ptr<YamuxShared> shared_;
};

// A relay that takes the TCP connection and then never completes TLS or the
// upgrade would otherwise hold the agent's reconnect loop for ever; a healthy
// relay answers in milliseconds.
constexpr auto kWSSDialLimit = std::chrono::seconds(30);

}  // namespace

yamux::Config yamuxClientConfig() {
  yamux::Config config;
  config.accept_backlog = 256;
  config.keep_alive = true;
  config.keep_alive_interval = std::chrono::seconds(30);
  config.ping_timeout = std::chrono::seconds(10);
  config.connection_write_timeout = std::chrono::seconds(10);
  config.max_stream_window = 256 * 1024;
  config.stream_open_timeout = std::chrono::seconds(75);
  config.stream_close_timeout = std::chrono::minutes(5);
  return config;
}

Result<std::shared_ptr<DeviceConn>> DialWSS(const Context& ctx, std::string_view url,
                                            std::string_view subprotocol,
                                            const wss::TLSClientConfig& tls,
                                            const ProxyEnv& proxy) {
  auto ws = wss::Dial(ctx.WithTimeout(kWSSDialLimit), url, subprotocol, tls, proxy);
  if (!ws) {
    return Fail(
        Error::Wrapping(fmt::format("wss dial {}: {}", url, ws.error().Message()), ws.error()));
  }
  auto session = yamux::Session::Client(*ws, yamuxClientConfig());
  if (!session) {
    (void)(*ws)->Close();
    return Fail(Wrap("yamux client", session.error()));
  }
  return WrapYamux(std::move(*session));
}

Result<std::shared_ptr<DeviceConn>> WrapYamux(std::unique_ptr<yamux::Session> session) {
  auto conn = std::make_shared<YamuxConn>(std::move(session));
  // Without its watcher the connection would never say it ended: dropping
  // it closes the session.
  if (auto watching = conn->StartWatcher(); !watching) return Fail(watching.error());
  return std::shared_ptr<DeviceConn>(std::move(conn));
}

}  // namespace vonra::transport
