// QUIC on loopback: handshake time (dial with mutual TLS until the relay has
// accepted), stream throughput one way and both ways, and the CPU the whole
// process spends per gigabyte (both endpoints' loops and the application
// threads together).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "support/certs.h"
#include "transport/quic/quic.h"

namespace vonra::transport {
namespace {

using namespace std::chrono_literals;

// Members initialise in declaration order, so ca exists before the certificates it issues and
// these before the configs. Both sides trust the same CA and offer the same ALPN, so mutual TLS
// can succeed.
struct Material {
  support::CA ca = support::CA::Create("Bench CA");
  support::Cert relay =
      ca.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  support::Cert device = ca.Issue({.common_name = "device", .client = true});
  TLSServerConfig server{.chain_der = {relay.DER()},
                         .key_der = relay.key.PKCS8DER(),
                         .client_roots_der = {ca.Certificate().DER()},
                         .alpn = {"vonra/1"}};
  TLSClientConfig client{.chain_der = {device.DER()},
                         .key_der = device.key.PKCS8DER(),
                         .roots_der = {ca.Certificate().DER()},
                         .alpn = {"vonra/1"}};
};

// User plus system time of every thread in the process. For example, 1 s and 250000 µs give 1.25.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Reads until Read reports false, that is, end of stream or failure.
void Drain(Stream& s) {
  std::string buf(256 * 1024, '\0');
  while (s.Read(buf)) {
  }
}

// Writes in 256 KiB chunks with the last one trimmed; 256 MiB is exactly 1024 chunks. A failed
// write returns without closing.
void Pour(Stream& s, std::int64_t bytes) {
  std::string chunk(256 * 1024, 'q');
  for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(chunk.size())) {
    if (!s.Write(std::string_view(chunk).substr(0, std::min<std::int64_t>(left, chunk.size())))) {
      return;
    }
  }
  (void)s.Close();
}

void BM_QUICHandshake(benchmark::State& state) {
  Material m;
  auto listener = QUICListener::Listen("127.0.0.1:0", m.server, DefaultSettings());
  if (!listener) return state.SkipWithError(listener.error().Message().c_str());
  for (auto _ : state) {
    auto ctx = Context::Background().WithTimeout(5s);
    auto conn = DialQUIC(ctx, (*listener)->Address(), m.client, AgentSettings());
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    auto accepted = (*listener)->Accept(ctx);
    if (!accepted) return state.SkipWithError(accepted.error().Message().c_str());
    // Teardown is left out of the timing, so only dial and accept are measured.
    state.PauseTiming();
    (*conn)->CloseWithError(0, "");
    conn->reset();
    accepted->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QUICHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream; range(0) is 1 for one direction, 2 for both at once.
void BM_QUICStreamThroughput(benchmark::State& state) {
  // Bytes per direction per iteration.
  constexpr std::int64_t kBytes = 256ll << 20;
  const bool both = state.range(0) == 2;
  Material m;
  auto listener = QUICListener::Listen("127.0.0.1:0", m.server, DefaultSettings());
  if (!listener) return state.SkipWithError(listener.error().Message().c_str());
  auto ctx = Context::Background().WithTimeout(600s);
  auto conn = DialQUIC(ctx, (*listener)->Address(), m.client, AgentSettings());
  if (!conn) return state.SkipWithError(conn.error().Message().c_str());
  auto server = (*listener)->Accept(ctx);
  if (!server) return state.SkipWithError(server.error().Message().c_str());

  double cpu = 0;
  std::int64_t moved = 0;
  for (auto _ : state) {
    double cpu_start = ProcessCPUSeconds();
    auto up = (*conn)->OpenStreamSync(ctx);
    // A first byte is written so the peer's AcceptStream has a stream to accept. It is read off
    // before the timed transfer and is not counted in moved.
    if (!up || !(*up)->Write("x")) return state.SkipWithError("open failed");
    auto down = (*server)->AcceptStream(ctx);
    if (!down) return state.SkipWithError("accept failed");
    char first;
    if (!ReadFull(**down, {&first, 1})) return state.SkipWithError("first byte");
    // The reader starts before pouring, so the writer is not left waiting on a full stream.
    std::thread reader([&] { Drain(**down); });
    std::thread back;
    // In both-way mode the server pours back while a second thread drains the client's side.
    if (both) back = std::thread([&] { Pour(**down, kBytes); });
    if (both) {
      std::thread drain_up([&] { Drain(**up); });
      Pour(**up, kBytes);
      drain_up.join();
    } else {
      Pour(**up, kBytes);
    }
    reader.join();
    if (back.joinable()) back.join();
    // Includes opening the stream and starting the threads.
    cpu += ProcessCPUSeconds() - cpu_start;
    moved += both ? 2 * kBytes : kBytes;
  }
  state.SetBytesProcessed(moved);
  // For example, three both-way iterations move 3×2×256 MiB, about 1.61e9 bytes, so the CPU
  // seconds are divided by 1.61.
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(moved) / 1e9);
}
// The argument becomes range(0); three fixed iterations keep the 256 MiB transfers short.
BENCHMARK(BM_QUICStreamThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace vonra::transport
