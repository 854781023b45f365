// bench_soak: the agent over a long run. Against the devstack and `vonra up`
// (over QUIC, then over the WebSocket), it sends proxied requests through
// the front door — mostly small answers, some streamed ones, some of
// 10 MiB — and every so often has the relay drop the agent's connection
// (the agent comes back after its pause, shortened here to 0.5 s). It
// samples the agent's resident memory, threads and open descriptors after
// each tenth of the run and prints them: what a leak per request or per
// connection would make grow.
//
//   bench_soak [--requests N] [--reconnects N] [--transport quic|wss|both] [--bin DIR]
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/http_client.h"
#include "relay/interrupt.h"
#include "relay/local_service.h"
#include "relay/stack.h"
#include "support/process_sample.h"

namespace vonra::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kServicePort = 11434;  // "ollama" in the agent's service table
constexpr std::uint64_t kLarge = 10 << 20;

struct Options {
  std::vector<Transport> transports = {Transport::kQUIC, Transport::kWSS};
  int requests = 10'000;  // per transport
  int reconnects = 100;   // per transport
  fs::path bin = VONRA_BENCH_BIN_DIR;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    auto number = [&](int& out) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      return ec == std::errc() && end == value.data() + value.size() && out >= 0;
    };
    bool ok = true;
    if (name == "--requests") {
      ok = number(o.requests);
    } else if (name == "--reconnects") {
      ok = number(o.reconnects);
    } else if (name == "--transport") {
      if (value == "quic") {
        o.transports = {Transport::kQUIC};
      } else if (value == "wss") {
        o.transports = {Transport::kWSS};
      } else {
        ok = value == "both";
      }
    } else if (name == "--bin") {
      o.bin = value;
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return o;
}

// One request through the front door on a connection of its own; the
// answer's body bytes, or an error.
Result<std::uint64_t> fetch(const Stack& stack, const std::string& path) {
  auto conn = Connection::Open(stack.FrontHost(), stack.FrontPort());
  if (!conn) return Fail(conn.error());
  if (auto sent = conn->Send(GetRequest(stack.ServiceTarget(path), false)); !sent) {
    return Fail(sent.error());
  }
  auto reply = conn->ReadReply(0);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(Errorf("{}: status {}", path, reply->status));
  return reply->body_bytes;
}

// Until the agent serves again after a drop.
bool untilServed(const Stack& stack) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (fetch(stack, "/tiny")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

int soak(const Options& o, Transport transport) {
  AgentCommand agent;
  agent.env = {{"VONRA_RECONNECT_PAUSE_MS", "500"}};
  auto stack = Stack::Start(o.bin, transport, agent);
  if (!stack) {
    fmt::print(stderr, "bench_soak: {}\n", stack.error().Message());
    return 1;
  }
  fmt::print("\n{}: {} requests, {} forced reconnects (load {})\n", TransportName(transport),
             o.requests, o.reconnects, loadAverage());
  fmt::print("{:>9}{:>11}{:>10}{:>9}{:>5}\n", "requests", "reconnects", "RSS KiB", "threads",
             "fds");
  const auto print = [&](int done, int dropped) {
    auto s = support::SampleProcess((*stack)->AgentPid());
    if (!s) return false;
    fmt::print("{:>9}{:>11}{:>10}{:>9}{:>5}\n", done, dropped, s->rss_kib, s->threads, s->fds);
    std::fflush(stdout);
    return true;
  };
  if (!print(0, 0)) return 1;
  const int every = o.reconnects > 0 ? std::max(1, o.requests / o.reconnects) : o.requests + 1;
  int dropped = 0;
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= o.requests; ++i) {
    // Of every 50: one of 10 MiB, five streamed, the rest small.
    const std::string path = i % 50 == 0   ? "/bytes/" + std::to_string(kLarge)
                             : i % 10 == 3 ? "/stream/64"
                                           : "/tiny";
    auto got = fetch(**stack, path);
    if (!got) {
      fmt::print(stderr, "bench_soak: request {}: {}\n", i, got.error().Message());
      return 1;
    }
    bytes += *got;
    if (i % every == 0 && dropped < o.reconnects) {
      if (auto d = (*stack)->DropAgent(); !d) {
        fmt::print(stderr, "bench_soak: drop: {}\n", d.error().Message());
        return 1;
      }
      ++dropped;
      if (!untilServed(**stack)) {
        fmt::print(stderr, "bench_soak: the agent did not come back\n");
        return 1;
      }
    }
    if (i % std::max(1, o.requests / 10) == 0 && !print(i, dropped)) return 1;
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{:.0f} s, {:.1f} GiB through the relay (load {})\n", took,
             static_cast<double>(bytes) / (1 << 30), loadAverage());
  return 0;
}

int run(int argc, char** argv) {
  HandleInterrupts();
  auto o = parse(argc, argv);
  if (!o) {
    fmt::print(stderr,
               "usage: bench_soak [--requests N] [--reconnects N] [--transport quic|wss|both] "
               "[--bin DIR]\n");
    return 2;
  }
  auto service = LocalService::Start(kServicePort);
  if (!service) {
    fmt::print(stderr, "bench_soak: port {} is taken: {}\n", kServicePort,
               service.error().Message());
    return 1;
  }
  for (Transport t : o->transports)
    if (int rc = soak(*o, t); rc != 0) return rc;
  return 0;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  return vonra::bench::run(argc, argv);
}
