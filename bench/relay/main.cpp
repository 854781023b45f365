// bench_relay: the relay path against direct access on loopback. A local
// service on 127.0.0.1:11434 (where the agent proxies "ollama") answers from
// memory; the same requests go to it directly and through the devstack's
// front door, the relay, `vonra up` and back, once with the agent on QUIC and
// once on the WebSocket it falls back to when UDP is blocked:
//
//   - one large download: throughput, and its ratio to direct;
//   - small GETs in a row: p50/p99 per request, and what the relay adds;
//   - many requests held open at once: how many reach the service together
//     (over QUIC the relay may open only as many streams as the agent
//     allows, 100), and the resident memory of `vonra up` and of the
//     devstack idle and with them open.
//
//   bench_relay [--transport quic|wss|both] [--mib N] [--requests N] [--held N] [--bin DIR]
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "local_service.h"
#include "scenarios.h"
#include "stack.h"

namespace vonra::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kServicePort = 11434;  // "ollama" in the agent's service table

struct Options {
  std::vector<Transport> transports = {Transport::kQUIC, Transport::kWSS};
  std::uint64_t mib = 1024;
  int requests = 2000;
  int held = 1000;
  fs::path bin = VONRA_BENCH_BIN_DIR;
};

// One transport's figures; the direct ones measured beside the relay's, so
// that both meet the machine in the same state.
struct Figures {
  Transport transport = Transport::kQUIC;
  Held held;
  Latency direct_latency;  // a fresh connection to the service each
  Latency relay_latency;   // a fresh connection to the front door each
  Download direct_download;
  Download relay_download;
  std::vector<Memory> at_end;  // vonra up and devstack after the whole run (VmHWM: their peak)
};

void progress(std::string_view line) {
  fmt::print(stderr, "bench_relay: {}\n", line);
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      return Fail(Error(
          "usage: bench_relay [--transport quic|wss|both] [--mib N] [--requests N] [--held N] "
          "[--bin DIR]\n"
          "  --transport  the agent's transport to the relay (default both)\n"
          "  --mib        size of the large download in MiB (default 1024)\n"
          "  --requests   small GETs in a row per path (default 2000)\n"
          "  --held       requests held open at once (default 1000)\n"
          "  --bin        folder of the built vonra and vonra-devstack (default this build's)"));
    }
    if (i + 1 >= argc) return Fail(Errorf("{} needs a value (see --help)", name));
    std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--transport") {
      if (value == "quic") {
        o.transports = {Transport::kQUIC};
      } else if (value == "wss") {
        o.transports = {Transport::kWSS};
      } else {
        ok = value == "both";
      }
    } else if (name == "--mib") {
      ok = parseNumber(value, o.mib);
    } else if (name == "--requests") {
      ok = parseNumber(value, o.requests);
    } else if (name == "--held") {
      ok = parseNumber(value, o.held);
    } else if (name == "--bin") {
      o.bin = value;
    } else {
      return Fail(Errorf("unknown option {} (see --help)", name));
    }
    if (!ok) return Fail(Errorf("bad value {:?} for {}", value, name));
  }
  return o;
}

// Every held request is a socket here, at the front door and at the agent,
// and a second one at the service: the default limit of 1024 is too few.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024;
}

std::string perEach(long idle_kib, long open_kib, int count) {
  if (count <= 0) return "-";
  return fmt::format("{:.1f} KiB", static_cast<double>(open_kib - idle_kib) / count);
}

void printTables(const Options& o, const Latency& kept, const std::vector<Figures>& figures) {
  fmt::print("\nDownload of {} MiB, one GET, the body streamed from memory\n", o.mib);
  fmt::print("  {:<6}{:>14}{:>13}{:>8}   {:<24}{:<24}{}\n", "", "direct MiB/s", "relay MiB/s",
             "ratio", "vonra up RSS → peak", "devstack RSS → peak", "CPU s/GiB up / devstack");
  for (const Figures& f : figures) {
    const Download& d = f.relay_download;
    auto rss = [&](std::size_t i) {
      return fmt::format("{:.1f} → {:.1f} MiB", mib(d.start_rss_kib.at(i)),
                         mib(d.peak_rss_kib.at(i)));
    };
    fmt::print("  {:<6}{:>14.0f}{:>13.0f}{:>8.3f}   {:<24}{:<24}{:.2f} / {:.2f}\n",
               TransportName(f.transport), f.direct_download.mib_per_s, d.mib_per_s,
               d.mib_per_s / f.direct_download.mib_per_s, rss(0), rss(1), d.cpu_s_per_gib.at(0),
               d.cpu_s_per_gib.at(1));
  }

  fmt::print(
      "\nSmall GET (3-byte answer), {} rounds of a fresh connection to the service, then one to "
      "the front door;\nµs from connect to the last byte\n",
      o.requests);
  fmt::print("  {:<6}{:>12}{:>8}{:>12}{:>8}{:>8}{:>12}{:>8}   {}\n", "", "direct p50", "p99",
             "relay p50", "p99", "max", "added p50", "p99", "CPU µs/request up / devstack");
  for (const Figures& f : figures) {
    const Latency& d = f.direct_latency;
    const Latency& r = f.relay_latency;
    fmt::print(
        "  {:<6}{:>12.0f}{:>8.0f}{:>12.0f}{:>8.0f}{:>8.0f}{:>+12.0f}{:>+8.0f}   {:.0f} / {:.0f}\n",
        TransportName(f.transport), d.p50_us, d.p99_us, r.p50_us, r.p99_us, r.max_us,
        r.p50_us - d.p50_us, r.p99_us - d.p99_us, r.cpu_us_per_request.at(0),
        r.cpu_us_per_request.at(1));
  }
  fmt::print(
      "  (one kept-alive connection to the service: p50 {:.0f} µs, p99 {:.0f} µs; the front "
      "door takes one request per connection)\n",
      kept.p50_us, kept.p99_us);

  fmt::print("\n{} GETs sent at once, each held by the service until released\n", o.held);
  fmt::print("  {:<6}{:>10}  {:<36}{:<36}{:>10}{:>11}\n", "", "in flight",
             "vonra up RSS idle → open (/stream)", "devstack RSS idle → open (/request)", "threads",
             "answered");
  for (const Figures& f : figures) {
    const Held& h = f.held;
    // The agent carries the streams that reached it; the devstack every
    // request, also those still waiting at the relay for a stream.
    auto column = [&](std::size_t i, int per) {
      return fmt::format("{:.1f} → {:.1f} MiB ({})", mib(h.idle[i].rss_kib), mib(h.open[i].rss_kib),
                         perEach(h.idle[i].rss_kib, h.open[i].rss_kib, per));
    };
    fmt::print("  {:<6}{:>10}  {:<36}{:<36}{:>10}{:>11}\n", TransportName(f.transport),
               fmt::format("{}", h.peak_in_flight), column(0, h.peak_in_flight),
               column(1, h.requests), fmt::format("{}/{}", h.open[0].threads, h.open[1].threads),
               fmt::format("{}/{}", h.answered, h.requests));
    fmt::print("  {:<6}{:>10}  steady after {:.2f} s; all answered {:.2f} s after the release{}\n",
               "", "", h.settle_s, h.drain_s, h.failures.empty() ? "" : "; " + h.failures);
  }
  fmt::print(
      "  (in flight: the most held at the service at once; threads: vonra up / devstack with "
      "them open)\n");
  for (const Figures& f : figures) {
    fmt::print(
        "  {:<6}peak RSS over the whole run (VmHWM): vonra up {:.1f} MiB, devstack {:.1f} MiB\n",
        TransportName(f.transport), mib(f.at_end[0].peak_kib), mib(f.at_end[1].peak_kib));
  }
}

Result<Figures> measureRelay(const Options& o, Transport t, LocalService& service,
                             const Endpoint& direct) {
  progress(fmt::format("starting vonra-devstack and vonra up over {}", TransportName(t)));
  auto stack = Stack::Start(o.bin, t);
  if (!stack) return Fail(stack.error());
  auto fail = [&](const Error& e) {
    return Fail(Error(e.Message() + "\n" + (*stack)->Diagnostics()));
  };
  std::this_thread::sleep_for(1s);  // the service report and first heartbeat settle
  const Endpoint relay{(*stack)->FrontHost(), (*stack)->FrontPort(), (*stack)->ServiceTarget("")};
  const std::vector<pid_t> watch = {(*stack)->AgentPid(), (*stack)->DevstackPid()};

  Figures f;
  f.transport = t;
  progress(fmt::format("{}: {} held requests", TransportName(t), o.held));
  auto held = MeasureHeld(relay, o.held, service, watch);
  if (!held) return fail(held.error());
  f.held = *held;

  progress(fmt::format("{}: {} small GETs each way", TransportName(t), o.requests));
  if (auto warm = MeasureLatency({direct, relay}, 50, false); !warm) return fail(warm.error());
  auto latency = MeasureLatency({direct, relay}, o.requests, false, watch);
  if (!latency) return fail(latency.error());
  f.direct_latency = latency->at(0);
  f.relay_latency = latency->at(1);

  progress(fmt::format("{}: download of {} MiB each way", TransportName(t), o.mib));
  if (auto warm = MeasureDownload(relay, 32 << 20, watch); !warm) return fail(warm.error());
  auto direct_download = MeasureDownload(direct, o.mib << 20, {});
  if (!direct_download) return fail(direct_download.error());
  f.direct_download = *direct_download;
  auto relay_download = MeasureDownload(relay, o.mib << 20, watch);
  if (!relay_download) return fail(relay_download.error());
  f.relay_download = *relay_download;

  for (pid_t pid : watch) {
    auto memory = ReadMemory(pid);
    if (!memory) return fail(memory.error());
    f.at_end.push_back(*memory);
  }

  // The whole run must have stayed on the transport it is reported under.
  auto now = (*stack)->RelayTransport();
  if (!now || *now != TransportName(t)) {
    return fail(Errorf("the agent left {} during the run", TransportName(t)));
  }
  return f;
}

int run(int argc, char** argv) {
  HandleInterrupts();
  auto options = parseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\n", options.error().Message());
    return 2;
  }
  const Options& o = *options;
  for (const char* program : {"vonra", "vonra-devstack"}) {
    if (!fs::exists(o.bin / program)) {
      fmt::print(stderr, "bench_relay: {} not found in {} (build it, or pass --bin)\n", program,
                 o.bin.string());
      return 1;
    }
  }
  raiseFileLimit();
  auto service = LocalService::Start(kServicePort);
  if (!service) {
    fmt::print(stderr,
               "bench_relay: {}\nThe agent proxies \"ollama\" to port {} only: stop what listens "
               "there and run again.\n",
               service.error().Message(), kServicePort);
    return 1;
  }

  const Endpoint direct{"127.0.0.1", kServicePort, ""};
  progress("direct: small GETs on one kept-alive connection");
  auto kept = MeasureLatency({direct}, o.requests, true);
  if (!kept) {
    fmt::print(stderr, "bench_relay: direct: {}\n", kept.error().Message());
    return 1;
  }

  std::vector<Figures> figures;
  for (Transport t : o.transports) {
    auto f = measureRelay(o, t, **service, direct);
    if (!f) {
      fmt::print(stderr, "bench_relay: {}: {}\n", TransportName(t), f.error().Message());
      return 1;
    }
    figures.push_back(*f);
  }
  printTables(o, kept->at(0), figures);
  return 0;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  return vonra::bench::run(argc, argv);
}
