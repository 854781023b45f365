// yamux over a Unix socket pair: throughput of one stream and of 16 streams
// sharing the session, and the memory an idle stream costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "transport/tcp.h"
#include "transport/yamux/session.h"

namespace vonra::transport::yamux {
namespace {

struct Pair {
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

Pair Connect() {
  auto sockets = SocketPair();
  auto client = Session::Client(sockets->first);
  auto server = Session::Server(sockets->second);
  return {std::move(*client), std::move(*server)};
}

// Each of `streams` streams carries `per_stream` bytes from client to server.
void Transfer(benchmark::State& state, int streams) {
  const std::size_t per_stream = 8 << 20;
  const std::string chunk(64 * 1024, 'x');
  Pair pair = Connect();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      threads.emplace_back([&] {
        auto s = *pair.client->OpenStream(Context::Background());
        for (std::size_t sent = 0; sent < per_stream; sent += chunk.size())
          (void)s->Write(chunk);
        (void)s->Close();
      });
      threads.emplace_back([&] {
        auto s = *pair.server->AcceptStream(Context::Background());
        std::vector<char> buf(64 * 1024);
        while (s->Read(buf)) {
        }
        (void)s->Close();
      });
    }
    for (auto& t : threads)
      t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * streams * per_stream);
}

void BM_YamuxOneStream(benchmark::State& state) {
  Transfer(state, 1);
}
void BM_Yamux16Streams(benchmark::State& state) {
  Transfer(state, 16);
}
BENCHMARK(BM_YamuxOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yamux16Streams)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes per open, idle stream, counting both ends of the session.
void BM_YamuxIdleStreamMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per_stream = 0;
  for (auto _ : state) {
    Pair pair = Connect();
    std::vector<std::shared_ptr<Stream>> opened, accepted;
    std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) {
      opened.push_back(*pair.client->OpenStream(Context::Background()));
      accepted.push_back(*pair.server->AcceptStream(Context::Background()));
    }
    std::size_t after = mallinfo2().uordblks;
    per_stream = static_cast<double>(after - before) / n;
  }
  state.counters["bytes_per_stream"] = per_stream;
}
BENCHMARK(BM_YamuxIdleStreamMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vonra::transport::yamux
