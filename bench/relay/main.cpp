// bench_relay: the relay path against direct access and against an SSH
// tunnel, on loopback. A local service on 127.0.0.1:11434 (where the agent
// proxies "ollama") answers from memory; the same requests go to it
// directly, through `ssh -L` to a private sshd (what a user would otherwise
// pick), and through the devstack's front door, the relay, `vonra up` and
// back, once with the agent on QUIC and once on the WebSocket it falls back
// to when UDP is blocked:
//
//   - one large download: throughput, its ratio to direct, and the CPU time
//     per GiB of the serving end (vonra up, sshd) and of the other end (the
//     devstack, ssh);
//   - small GETs in a row, each on a fresh connection: p50/p99 per request,
//     and what the path adds to direct;
//   - many requests held open at once (relay paths): how many reach the
//     service together (over QUIC the relay may open only as many streams
//     as the agent allows, 100), and the resident memory of `vonra up` and
//     of the devstack idle and with them open.
//
// With --baseline DIR the relay paths are measured twice, with the programs
// of DIR (another build, "before") and with this build's, one after the
// other for each transport, so that both meet the machine in the same state.
//
//   bench_relay [--transport quic|wss|both] [--mib N] [--requests N] [--held N]
//               [--ssh yes|no] [--bin DIR] [--baseline DIR] [--perf DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "local_service.h"
#include "scenarios.h"
#include "ssh_tunnel.h"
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
  bool ssh = true;
  fs::path bin = VONRA_BENCH_BIN_DIR;
  std::optional<fs::path> baseline;
  // Where `perf record` writes profiles of each path's serving end during
  // its small GETs and its download, when set.
  std::optional<fs::path> perf;
};

// One path's figures; the direct ones measured beside it, so that both meet
// the machine in the same state. Figures of the watched groups come in the
// order serving end, other end.
struct Figures {
  std::string label;    // "quic", "wss (before)", "ssh -L"
  std::string serving;  // "vonra up", "sshd"
  std::string other;    // "devstack", "ssh"
  std::optional<Held> held;
  Latency direct_latency;  // a fresh connection to the service each
  Latency latency;         // a fresh connection to the path's entrance each
  Download direct_download;
  Download download;
  std::vector<Memory> at_end;  // after the whole run (VmHWM: the peak)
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
          "[--ssh yes|no] [--bin DIR] [--baseline DIR] [--perf DIR]\n"
          "  --transport  the agent's transport to the relay (default both)\n"
          "  --mib        size of the large download in MiB (default 1024)\n"
          "  --requests   small GETs in a row per path (default 2000)\n"
          "  --held       requests held open at once (default 1000)\n"
          "  --ssh        measure ssh -L to a private sshd as well (default yes)\n"
          "  --bin        folder of the built vonra and vonra-devstack (default this build's)\n"
          "  --baseline   folder of another build's programs, measured beside these\n"
          "  --perf       folder for perf profiles of each serving end during its small GETs\n"
          "               and its download (perf report -i DIR/<path>.perf.data)"));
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
    } else if (name == "--ssh") {
      ok = value == "yes" || value == "no";
      o.ssh = value == "yes";
    } else if (name == "--bin") {
      o.bin = value;
    } else if (name == "--baseline") {
      o.baseline = fs::path(value);
    } else if (name == "--perf") {
      o.perf = fs::path(value);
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

// The load of the machine, for the record: a busy machine moves the times,
// less so the CPU time per GiB.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} on {} CPUs", one, five, fifteen,
                     std::thread::hardware_concurrency());
}

void printTables(const Options& o, const Latency& kept, const std::vector<Figures>& figures,
                 const std::string& load_before) {
  fmt::print("\nLoad average before the run {}, after it {}\n", load_before, loadAverage());

  fmt::print("\nDownload of {} MiB, one GET, the body streamed from memory\n", o.mib);
  fmt::print("  {:<16}{:>13}{:>12}{:>7}   {:<30}{:<32}{}\n", "path", "direct MiB/s", "path MiB/s",
             "ratio", "CPU s/GiB serving / other end", "serving end RSS → peak",
             "other end RSS → peak");
  for (const Figures& f : figures) {
    const Download& d = f.download;
    auto rss = [&](std::size_t i) {
      return fmt::format("{:.1f} → {:.1f} MiB", mib(d.start_rss_kib.at(i)),
                         mib(d.peak_rss_kib.at(i)));
    };
    fmt::print("  {:<16}{:>13.0f}{:>12.0f}{:>7.3f}   {:<30}{:<32}{}\n", f.label,
               f.direct_download.mib_per_s, d.mib_per_s, d.mib_per_s / f.direct_download.mib_per_s,
               fmt::format("{} {:.2f} / {} {:.2f}", f.serving, d.cpu_s_per_gib.at(0), f.other,
                           d.cpu_s_per_gib.at(1)),
               f.serving + " " + rss(0), f.other + " " + rss(1));
  }

  fmt::print(
      "\nSmall GET (3-byte answer), {} rounds of a fresh connection to the service, then one to "
      "the path;\nµs from connect to the last byte\n",
      o.requests);
  fmt::print("  {:<16}{:>11}{:>8}{:>10}{:>8}{:>8}{:>11}{:>8}   {}\n", "path", "direct p50", "p99",
             "path p50", "p99", "max", "added p50", "p99", "CPU µs/request serving / other end");
  for (const Figures& f : figures) {
    const Latency& d = f.direct_latency;
    const Latency& r = f.latency;
    fmt::print(
        "  {:<16}{:>11.0f}{:>8.0f}{:>10.0f}{:>8.0f}{:>8.0f}{:>+11.0f}{:>+8.0f}   "
        "{} {:.0f} / {} {:.0f}\n",
        f.label, d.p50_us, d.p99_us, r.p50_us, r.p99_us, r.max_us, r.p50_us - d.p50_us,
        r.p99_us - d.p99_us, f.serving, r.cpu_us_per_request.at(0), f.other,
        r.cpu_us_per_request.at(1));
  }
  fmt::print(
      "  (one kept-alive connection to the service: p50 {:.0f} µs, p99 {:.0f} µs; the front "
      "door takes one request per connection, ssh -L opens a channel per connection)\n",
      kept.p50_us, kept.p99_us);

  bool any_held = false;
  for (const Figures& f : figures)
    any_held = any_held || f.held.has_value();
  if (!any_held) return;
  fmt::print("\n{} GETs sent at once, each held by the service until released\n", o.held);
  fmt::print("  {:<16}{:>10}  {:<48}{:<48}{:>10}{:>11}\n", "path", "in flight",
             "vonra up RSS (private) idle → open, per stream",
             "devstack RSS (private) idle → open, per request", "threads", "answered");
  for (const Figures& f : figures) {
    if (!f.held) continue;
    const Held& h = *f.held;
    // The agent carries the streams that reached it; the devstack every
    // request, also those still waiting at the relay for a stream.
    auto column = [&](std::size_t i, int per) {
      return fmt::format("{:.1f} ({:.1f}) → {:.1f} ({:.1f}) MiB, {}", mib(h.idle[i].rss_kib),
                         mib(h.idle[i].private_kib), mib(h.open[i].rss_kib),
                         mib(h.open[i].private_kib),
                         perEach(h.idle[i].rss_kib, h.open[i].rss_kib, per));
    };
    fmt::print("  {:<16}{:>10}  {:<48}{:<48}{:>10}{:>11}\n", f.label,
               fmt::format("{}", h.peak_in_flight), column(0, h.peak_in_flight),
               column(1, h.requests), fmt::format("{}/{}", h.open[0].threads, h.open[1].threads),
               fmt::format("{}/{}", h.answered, h.requests));
    fmt::print("  {:<16}{:>10}  steady after {:.2f} s; all answered {:.2f} s after the release{}\n",
               "", "", h.settle_s, h.drain_s, h.failures.empty() ? "" : "; " + h.failures);
  }
  fmt::print(
      "  (in flight: the most held at the service at once; private: RssAnon, resident memory of "
      "the process's own — heap, stacks —, not pages of the program and libraries; threads: vonra "
      "up / devstack with them open)\n");
  for (const Figures& f : figures) {
    if (!f.held) continue;
    fmt::print(
        "  {:<16}peak RSS over the whole run (VmHWM): vonra up {:.1f} MiB, devstack {:.1f} MiB\n",
        f.label, mib(f.at_end[0].peak_kib), mib(f.at_end[1].peak_kib));
  }
}

// `perf record` of a group of processes until Stop, with call graphs, into
// DIR/<label>.perf.data.
class Profile {
 public:
  Profile(const std::optional<fs::path>& dir, std::string_view label, const Group& group) {
    if (!dir || group.empty()) return;
    std::string name;
    for (char c : label)
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    fs::create_directories(*dir);
    std::string pids;
    for (pid_t p : group)
      pids += (pids.empty() ? "" : ",") + std::to_string(p);
    const fs::path file = *dir / (name + ".perf.data");
    auto child = Child::Start("/usr/bin/perf",
                              {"record", "-F", "1999", "-g", "-p", pids, "-o", file.string()}, {},
                              *dir / (name + ".perf"));
    if (!child) {
      progress("perf: " + child.error().Message());
      return;
    }
    perf_ = std::move(*child);
    std::this_thread::sleep_for(300ms);  // it attaches before the download starts
  }
  ~Profile() {
    if (perf_) perf_->Interrupt(30s);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 private:
  std::optional<Child> perf_;
};

// The small GETs and the download through `path`, each beside direct access.
Result<void> measureTraffic(const Options& o, const Endpoint& path, const Endpoint& direct,
                            const std::vector<Group>& watch, Figures& f) {
  progress(fmt::format("{}: {} small GETs each way", f.label, o.requests));
  if (auto warm = MeasureLatency({direct, path}, 50, false); !warm) return Fail(warm.error());
  auto latency = [&] {
    Profile profile(o.perf, f.label + " latency", watch.at(0));
    return MeasureLatency({direct, path}, o.requests, false, watch);
  }();
  if (!latency) return Fail(latency.error());
  f.direct_latency = latency->at(0);
  f.latency = latency->at(1);

  progress(fmt::format("{}: download of {} MiB each way", f.label, o.mib));
  if (auto warm = MeasureDownload(path, 32 << 20, watch); !warm) return Fail(warm.error());
  auto direct_download = MeasureDownload(direct, o.mib << 20, {});
  if (!direct_download) return Fail(direct_download.error());
  f.direct_download = *direct_download;
  Result<Download> download = [&] {
    Profile profile(o.perf, f.label, watch.at(0));
    return MeasureDownload(path, o.mib << 20, watch);
  }();
  if (!download) return Fail(download.error());
  f.download = *download;
  return Ok();
}

Result<Figures> measureRelay(const Options& o, const fs::path& bin, std::string label, Transport t,
                             LocalService& service, const Endpoint& direct) {
  progress(fmt::format("starting vonra-devstack and vonra up over {} ({})", TransportName(t),
                       bin.string()));
  auto stack = Stack::Start(bin, t);
  if (!stack) return Fail(stack.error());
  auto fail = [&](const Error& e) {
    return Fail(Error(e.Message() + "\n" + (*stack)->Diagnostics()));
  };
  std::this_thread::sleep_for(1s);  // the service report and first heartbeat settle
  const Endpoint relay{(*stack)->FrontHost(), (*stack)->FrontPort(), (*stack)->ServiceTarget("")};
  const std::vector<Group> watch = {{(*stack)->AgentPid()}, {(*stack)->DevstackPid()}};

  Figures f;
  f.label = std::move(label);
  f.serving = "vonra up";
  f.other = "devstack";
  progress(fmt::format("{}: {} held requests", f.label, o.held));
  auto held = MeasureHeld(relay, o.held, service, watch);
  if (!held) return fail(held.error());
  f.held = *held;

  if (auto r = measureTraffic(o, relay, direct, watch, f); !r) return fail(r.error());

  for (const Group& g : watch) {
    auto memory = ReadMemory(g);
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

Result<Figures> measureSSH(const Options& o, const Endpoint& direct) {
  progress("starting sshd and ssh -L");
  std::string pattern = (fs::temp_directory_path() / "vonra-bench-ssh-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error("mkdtemp failed"));
  const fs::path root = pattern;
  RemoveOnInterrupt(root);
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
      ForgetOnInterrupt(root);
    }
  } cleanup{root};
  Result<Figures> out = [&]() -> Result<Figures> {
    auto tunnel = SSHTunnel::Start(root / "ssh", kServicePort);
    if (!tunnel) return Fail(tunnel.error());
    const Endpoint path{"127.0.0.1", (*tunnel)->Port(), ""};
    const std::vector<Group> watch = {(*tunnel)->ServerPids(), {(*tunnel)->ClientPid()}};
    Figures f;
    f.label = "ssh -L";
    f.serving = "sshd";
    f.other = "ssh";
    if (auto r = measureTraffic(o, path, direct, watch, f); !r) {
      return Fail(Error(r.error().Message() + "\n" + (*tunnel)->Diagnostics()));
    }
    progress("ssh -L: cipher " + (*tunnel)->Cipher());
    return f;
  }();
  return out;
}

int run(int argc, char** argv) {
  HandleInterrupts();
  auto options = parseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\n", options.error().Message());
    return 2;
  }
  const Options& o = *options;
  std::vector<std::pair<fs::path, std::string>> builds;  // folder, label suffix
  if (o.baseline) builds.emplace_back(*o.baseline, " (before)");
  builds.emplace_back(o.bin, o.baseline ? " (after)" : "");
  for (const auto& [bin, suffix] : builds) {
    for (const char* program : {"vonra", "vonra-devstack"}) {
      if (!fs::exists(bin / program)) {
        fmt::print(stderr, "bench_relay: {} not found in {} (build it, or pass --bin)\n", program,
                   bin.string());
        return 1;
      }
    }
  }
  raiseFileLimit();
  const std::string load_before = loadAverage();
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
  if (o.ssh) {
    auto f = measureSSH(o, direct);
    if (!f) {
      fmt::print(stderr, "bench_relay: ssh -L: {}\n", f.error().Message());
      return 1;
    }
    figures.push_back(*f);
  }
  for (Transport t : o.transports) {
    for (const auto& [bin, suffix] : builds) {
      auto f = measureRelay(o, bin, std::string(TransportName(t)) + suffix, t, **service, direct);
      if (!f) {
        fmt::print(stderr, "bench_relay: {}: {}\n", TransportName(t), f.error().Message());
        return 1;
      }
      figures.push_back(*f);
    }
  }
  printTables(o, kept->at(0), figures, load_before);
  return 0;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  return vonra::bench::run(argc, argv);
}
