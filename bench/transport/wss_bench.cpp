// yamux over WebSocket over TLS on loopback: throughput of one stream, of 16
// streams at once on one connection, and of the bare WebSocket byte stream
// underneath (MB/s as bytes_per_second). Agent to relay direction; the relay
// side drains every stream it is given.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "transport/wss/websocket.h"
#include "transport/wss/yamux_conn.h"
#include "wire/protocol.h"

namespace vonra::transport {
namespace {

struct Material {
  support::CA ca = support::CA::Create("Bench CA");
  support::Cert relay =
      ca.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  support::Cert device = ca.Issue({.common_name = "device", .client = true});
  wss::TLSServerConfig server{relay.PEM(), relay.key.PEM(support::KeyForm::kPKCS8), ca.PEM()};
  wss::TLSClientConfig client{device.PEM(), device.key.PEM(support::KeyForm::kPKCS8), ca.PEM()};
};

void drain(Stream& s) {
  std::string buf(256 * 1024, '\0');
  while (s.Read(buf)) {
  }
}

// Writes `bytes` in chunks of the size a proxied body or an SSH bridge
// hands over.
bool pour(Stream& s, std::int64_t bytes) {
  static const std::string chunk(32 * 1024, 'q');
  for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
    if (!s.Write(std::string_view(chunk).substr(0, n))) return false;
  }
  return true;
}

// A relay that runs a yamux server session on each connection and drains
// every stream; the stream is closed back once drained, so the agent knows
// its bytes arrived.
class DrainingRelay {
 public:
  explicit DrainingRelay(const wss::TLSServerConfig& tls) {
    wss::ListenerOptions options;
    options.tls = tls;
    options.paths = {{"/ws/agent", std::string(wire::kAgentProtocol)}};
    options.on_accept = [this](std::shared_ptr<wss::WebSocket> ws, wss::Handshake) {
      auto session = yamux::Session::Server(ws);
      if (!session) return;
      auto wrapped = WrapYamux(std::move(*session));
      if (!wrapped) return;
      std::shared_ptr<DeviceConn> conn = std::move(*wrapped);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      std::thread([conn] {
        for (;;) {
          auto stream = conn->AcceptStream(Context::Background());
          if (!stream) return;
          std::thread([s = *stream] {
            drain(*s);
            (void)s->Close();
          }).detach();
        }
      }).detach();
    };
    listener_ = std::move(*wss::Listener::Start(std::move(options)));
  }
  ~DrainingRelay() {
    listener_->Stop();
    for (auto& c : conns_)
      (void)c->Close();
  }
  std::string URL() const {
    return "wss://127.0.0.1:" + std::to_string(listener_->Port()) + "/ws/agent";
  }

 private:
  std::unique_ptr<wss::Listener> listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<DeviceConn>> conns_;
};

void runStreams(benchmark::State& state, int streams) {
  Material m;
  DrainingRelay relay(m.server);
  auto conn = DialWSS(Context::Background(), relay.URL(), wire::kAgentProtocol, m.client);
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  const std::int64_t per_stream = (64 << 20) / streams;

  for (auto _ : state) {
    std::vector<std::thread> tasks;
    std::atomic<bool> ok{true};
    for (int i = 0; i < streams; ++i) {
      tasks.emplace_back([&] {
        auto stream = (*conn)->OpenStreamSync(Context::Background());
        if (!stream || !pour(**stream, per_stream) || !(*stream)->Close()) {
          ok = false;
          return;
        }
        drain(**stream);  // the relay's close: everything arrived
      });
    }
    for (auto& t : tasks)
      t.join();
    if (!ok) return state.SkipWithError("a stream failed");
  }
  state.SetBytesProcessed(state.iterations() * per_stream * streams);
  (void)(*conn)->Close();
}

void BM_WSSOneStream(benchmark::State& state) {
  runStreams(state, 1);
}
void BM_WSS16Streams(benchmark::State& state) {
  runStreams(state, 16);
}

// The WebSocket byte stream alone, without yamux: what the multiplexer has
// to work with.
void BM_WSSByteStream(benchmark::State& state) {
  Material m;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<wss::WebSocket> server_end;
  wss::ListenerOptions options;
  options.tls = m.server;
  options.paths = {{"/ws/agent", std::string(wire::kAgentProtocol)}};
  options.on_accept = [&](std::shared_ptr<wss::WebSocket> ws, wss::Handshake) {
    std::lock_guard lock(mu);
    server_end = std::move(ws);
    cv.notify_all();
  };
  auto listener = wss::Listener::Start(std::move(options));
  if (!listener) return state.SkipWithError(listener.error().Message().c_str());
  auto client = wss::Dial(Context::Background(),
                          "wss://127.0.0.1:" + std::to_string((*listener)->Port()) + "/ws/agent",
                          wire::kAgentProtocol, m.client);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return server_end != nullptr; });
  }
  constexpr std::int64_t kBytes = 64 << 20;
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    std::thread writer([&] { pour(**client, kBytes); });
    for (std::int64_t got = 0; got < kBytes;) {
      auto n = server_end->Read(buf);
      if (!n) break;
      got += static_cast<std::int64_t>(*n);
    }
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  (void)(*client)->Close();
}

BENCHMARK(BM_WSSByteStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WSSOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WSS16Streams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vonra::transport
