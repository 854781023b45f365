// bench_network: the agent on networks that lose, delay, black-hole and
// rebind. The network lab of the tests (tests/support/net_lab.h) sits
// between `vonra up` and the devstack relay: a UDP lab in front of the QUIC
// endpoint, a TCP lab in front of the WebSocket. Per transport it prints:
//
//   - the QUIC handshake under 30 % loss each way (our client and listener in
//     this process, through the lab): median, p90, and how many of the dials
//     finish within the agent's 3 s limit;
//   - goodput of one download through the front door, the relay and the
//     agent at 0, 1 and 5 % loss and 0, 50, 100 and 300 ms round trip (loss
//     only on UDP: a user-space TCP forwarder cannot lose segments, so the
//     WebSocket gets the delay alone);
//   - the time until a request is served again after a NAT rebinding (over
//     the WebSocket, after its TCP connection is reset, which is what a new
//     source port does to TCP) and after a black hole of 25 s.
//
// The agent runs with the product's own limits (15 s idle time-out, 5 s
// pause, 3 s for QUIC).
//
//   bench_network [--transport quic|wss|both] [--seconds N] [--hole N] [--bin DIR]
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/interrupt.h"
#include "relay/local_service.h"
#include "relay/stack.h"
#include "support/certs.h"
#include "support/net_lab.h"
#include "transport/quic/quic.h"

namespace vonra::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kServicePort = 11434;  // "ollama" in the agent's service table

struct Options {
  std::vector<Transport> transports = {Transport::kQUIC, Transport::kWSS};
  int seconds = 15;  // per goodput cell at most
  int hole = 25;     // seconds of black hole
  std::vector<int> rtts_ms = {0, 50, 100, 300};
  std::vector<int> losses_pct = {0, 1, 5};
  bool goodput_only = false;
  bool clean_handshake = false;  // connect on a clean path, then impair it
  fs::path bin = VONRA_BENCH_BIN_DIR;
};

void progress(std::string_view line) {
  fmt::print(stderr, "bench_network: {}\n", line);
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      return Fail(
          Error("usage: bench_network [--transport quic|wss|both] [--seconds N] [--hole N] "
                "[--rtt LIST] [--loss LIST] [--goodput-only] [--clean-handshake] [--bin DIR]\n"
                "  --transport  the agent's transport to the relay (default both)\n"
                "  --seconds    longest time one goodput download runs (default 15)\n"
                "  --hole       length of the black hole in seconds (default 25)\n"
                "  --rtt        round trips of the goodput table in ms (default 0,50,100,300)\n"
                "  --loss       losses of the goodput table in % (default 0,1,5)\n"
                "  --goodput-only  leave out the handshakes, the rebinding and the black hole\n"
                "  --clean-handshake  connect on a clean path and impair it after (the old way)\n"
                "  --bin        folder of the built vonra and vonra-devstack (default this "
                "build's)"));
    }
    if (name == "--goodput-only") {
      o.goodput_only = true;
      continue;
    }
    if (name == "--clean-handshake") {
      o.clean_handshake = true;
      continue;
    }
    if (i + 1 >= argc) return Fail(Errorf("{} needs a value (see --help)", name));
    std::string_view value = argv[++i];
    bool ok = true;
    auto number = [&](int& out) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      ok = ec == std::errc() && end == value.data() + value.size() && out > 0;
    };
    // A list of numbers of 0 or more, separated by commas.
    auto numbers = [&](std::vector<int>& out) {
      out.clear();
      const char* at = value.data();
      const char* end = value.data() + value.size();
      while (ok && at < end) {
        int n = 0;
        auto [next, ec] = std::from_chars(at, end, n);
        ok = ec == std::errc() && n >= 0 && (next == end || *next == ',');
        out.push_back(n);
        at = next + 1;
      }
      ok = ok && !out.empty();
    };
    if (name == "--transport") {
      if (value == "quic") {
        o.transports = {Transport::kQUIC};
      } else if (value == "wss") {
        o.transports = {Transport::kWSS};
      } else {
        ok = value == "both";
      }
    } else if (name == "--seconds") {
      number(o.seconds);
    } else if (name == "--hole") {
      number(o.hole);
    } else if (name == "--rtt") {
      numbers(o.rtts_ms);
    } else if (name == "--loss") {
      numbers(o.losses_pct);
    } else if (name == "--bin") {
      o.bin = value;
    } else {
      return Fail(Errorf("unknown option {} (see --help)", name));
    }
    if (!ok) return Fail(Errorf("bad value {:?} for {}", value, name));
  }
  return o;
}

// ------------------------------------------------------------ handshake

struct Handshakes {
  int dials = 0;
  int connected = 0;
  int within_limit = 0;  // of those, within the agent's 3 s
  double p50_ms = 0;
  double p90_ms = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// QUIC dials through a lab that drops `loss` of the datagrams each way.
Result<Handshakes> measureHandshakes(double loss, int dials) {
  using namespace transport;
  support::CA ca = support::CA::Create("Bench CA");
  support::Cert relay =
      ca.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  support::Cert device = ca.Issue({.common_name = "device", .client = true});
  auto listener = QUICListener::Listen("127.0.0.1:0",
                                       {.chain_der = {relay.DER()},
                                        .key_der = relay.key.PKCS8DER(),
                                        .client_roots_der = {ca.Certificate().DER()},
                                        .alpn = {"vonra/1"}},
                                       DefaultSettings());
  if (!listener) return Fail(listener.error());
  auto lab = support::UDPLab::Start((*listener)->Address(), {.seed = 30});
  if (!lab) return Fail(lab.error());
  (*lab)->Set({.loss = loss});
  const TLSClientConfig client{.chain_der = {device.DER()},
                               .key_der = device.key.PKCS8DER(),
                               .roots_der = {ca.Certificate().DER()},
                               .alpn = {"vonra/1"}};
  Handshakes h;
  std::vector<double> ms;
  for (int i = 0; i < dials; ++i) {
    const auto start = Clock::now();
    auto conn = DialQUIC(Context::Background().WithTimeout(20s), (*lab)->Address(), client,
                         AgentSettings());
    ++h.dials;
    if (!conn) continue;
    const double took = secondsSince(start) * 1000;
    ++h.connected;
    if (took <= 3000) ++h.within_limit;
    ms.push_back(took);
    (*conn)->CloseWithError(0, "");
  }
  h.p50_ms = percentile(ms, 0.5);
  h.p90_ms = percentile(ms, 0.9);
  return h;
}

// ------------------------------------------------------------ requests

// What one GET through the front door came to.
struct Fetch {
  int status = 0;
  std::uint64_t body = 0;
  bool complete = false;  // the answer ended before the time did
  double seconds = 0;     // from sending the request to its end or the cut
};

// A GET of `target` at the front door, read for at most `limit`.
Fetch get(const Stack& stack, const std::string& target, std::chrono::milliseconds limit) {
  Fetch out;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(stack.FrontPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return out;
  }
  std::string head;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      out.complete = n == 0 && out.status != 0;
      break;
    }
    if (out.status == 0) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, out.status);
      out.body += head.size() - end - 4;
    } else {
      out.body += static_cast<std::uint64_t>(n);
    }
  }
  out.seconds = secondsSince(start);
  ::close(fd);
  return out;
}

// Seconds until a small request is answered with 200, asking again after
// each failure; nullopt if not within `limit`.
std::optional<double> untilServed(const Stack& stack, std::chrono::seconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    Fetch f = get(stack, stack.ServiceTarget("/tiny"), 5s);
    if (f.status == 200 && f.complete) return secondsSince(start);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// ------------------------------------------------------------ one transport

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

struct Cell {
  int rtt_ms = 0;
  double loss = 0;
  std::optional<Fetch> fetch;  // none: not measured on this transport
};

struct Figures {
  Transport transport;
  std::optional<Handshakes> handshakes;
  std::vector<Cell> goodput;
  std::optional<double> after_rebinding_s;
  std::string rebinding_note;
  std::optional<double> after_hole_s;
  std::string hole_note;
};

Result<Figures> measure(const Options& o, Transport transport) {
  Figures f{transport, {}, {}, {}, {}, {}, {}};
  const bool quic = transport == Transport::kQUIC;
  if (quic && !o.goodput_only) {
    progress("QUIC handshakes under 30 % loss");
    auto h = measureHandshakes(0.3, 30);
    if (!h) return Fail(h.error());
    f.handshakes = *h;
  }

  std::unique_ptr<support::UDPLab> udp;
  std::unique_ptr<support::TCPLab> tcp;
  Result<void> routed = Ok();
  Route route = [&](const std::string& quic_address, const std::string& wss_address) {
    auto u = support::UDPLab::Start(quic_address, {.seed = 1});
    auto t = support::TCPLab::Start(wss_address, {.seed = 2});
    if (!u || !t) {
      routed = Fail(!u ? u.error() : t.error());
      return std::make_pair(quic_address, "wss://" + wss_address + "/ws/agent");
    }
    udp = std::move(*u);
    tcp = std::move(*t);
    // A network that rejects UDP: the agent takes the WebSocket at once.
    if (!quic) (void)udp->SetReject(true);
    return std::make_pair(udp->Address(), "wss://" + tcp->Address() + "/ws/agent");
  };
  progress(fmt::format("starting the devstack and vonra up over {}", TransportName(transport)));
  auto stack = Stack::Start(o.bin, transport, {}, route);
  if (!routed) return Fail(routed.error());
  if (!stack) return Fail(stack.error());

  for (int rtt : o.rtts_ms) {
    for (int loss_pct : o.losses_pct) {
      const double loss = loss_pct / 100.0;
      Cell cell{rtt, loss, {}};
      if (quic || loss == 0) {
        // Each download on a connection of its own, made on the path it is
        // measured on, as an agent on such a network makes it: what the
        // last one left of the congestion window does not carry over, and
        // the round trips the handshake sees are the path's (a connection
        // made on a clean path and then slowed down keeps a minimum round
        // trip that this path never has, and the congestion control sizes
        // its window by it).
        const support::Impairment path{.loss = quic ? loss : 0,
                                       .delay = std::chrono::milliseconds(rtt / 2)};
        const support::Impairment handshake = o.clean_handshake ? support::Impairment{} : path;
        udp->Set(handshake);
        tcp->Set(handshake);
        if (auto dropped = (*stack)->DropAgent(); !dropped) return Fail(dropped.error());
        if (!untilServed(**stack, 120s)) return Fail(Error("the agent did not come back"));
        udp->Set(path);
        tcp->Set(path);
        progress(fmt::format("goodput at {} ms, {:.0f} % loss", rtt, loss * 100));
        const support::LabCounts before = udp->Counts();
        cell.fetch = get(**stack, (*stack)->ServiceTarget("/bytes/4294967296"),
                         std::chrono::seconds(o.seconds));
        const support::LabCounts after = udp->Counts();
        progress(fmt::format(
            "  {} bytes in {:.1f} s; lab datagrams up {} ({} dropped), down {} ({} dropped)",
            cell.fetch->body, cell.fetch->seconds, after.up_passed - before.up_passed,
            after.up_dropped - before.up_dropped, after.down_passed - before.down_passed,
            after.down_dropped - before.down_dropped));
      }
      f.goodput.push_back(cell);
    }
  }
  udp->Set(support::Impairment{});
  tcp->Set(support::Impairment{});
  if (o.goodput_only) return f;
  if (auto dropped = (*stack)->DropAgent(); !dropped) return Fail(dropped.error());

  if (!untilServed(**stack, 60s)) return Fail(Error("the agent does not serve on a clean path"));
  // Idle: nothing of the last request is left to send either way.
  std::this_thread::sleep_for(1s);
  if (quic) {
    progress("NAT rebinding while idle");
    udp->Rebind();
    f.rebinding_note = "new source port, connection idle";
  } else {
    progress("TCP reset (a new source port ends a TCP connection)");
    tcp->CutAll();
    f.rebinding_note = "connection reset";
  }
  f.after_rebinding_s = untilServed(**stack, 60s);

  progress(fmt::format("black hole of {} s", o.hole));
  if (!untilServed(**stack, 60s)) return Fail(Error("the agent does not serve before the hole"));
  auto lost = [&] { return count((*stack)->AgentLog(), "connection lost: "); };
  const int lost_before = lost();
  udp->SetBlackHole(true);
  tcp->SetBlackHole(true);
  std::this_thread::sleep_for(std::chrono::seconds(o.hole));
  udp->SetBlackHole(false);
  tcp->SetBlackHole(false);
  f.after_hole_s = untilServed(**stack, 120s);
  auto now_on = (*stack)->RelayTransport();
  const int reconnections = lost() - lost_before;
  f.hole_note = reconnections == 0
                    ? "the connection lived through it"
                    : fmt::format("connection given up {} time(s), then on {}", reconnections,
                                  now_on ? *now_on : std::string("?"));
  return f;
}

std::string seconds(const std::optional<double>& s) {
  return s ? fmt::format("{:.1f} s", *s) : std::string("not within the limit");
}

void print(const Options& o, const Figures& f) {
  fmt::print("\n{} ({})\n", TransportName(f.transport),
             f.transport == Transport::kQUIC ? "UDP lab" : "TCP lab, UDP rejected");
  if (f.handshakes) {
    const Handshakes& h = *f.handshakes;
    fmt::print(
        "  handshake, 30 % loss each way: {} of {} connected; p50 {:.0f} ms, p90 {:.0f} ms; "
        "{} within 3 s\n",
        h.connected, h.dials, h.p50_ms, h.p90_ms, h.within_limit);
  } else if (!o.goodput_only) {
    fmt::print("  handshake under loss: not measured (a TCP lab cannot lose segments)\n");
  }
  fmt::print("  goodput of one download, MiB/s (at most {} s each):\n", o.seconds);
  std::string header = fmt::format("  {:>8}", "RTT");
  for (int loss : o.losses_pct)
    header += fmt::format("{:>10}", fmt::format("{} %", loss));
  fmt::print("{}\n", header);
  const std::size_t per_row = o.losses_pct.size();
  for (std::size_t i = 0; i < f.goodput.size(); i += per_row) {
    std::string row = fmt::format("  {:>5} ms", f.goodput[i].rtt_ms);
    for (std::size_t j = i; j < i + per_row; ++j) {
      const auto& fetch = f.goodput[j].fetch;
      if (!fetch) {
        row += fmt::format("{:>10}", "—");
      } else if (fetch->status != 200) {
        row += fmt::format("{:>10}", "failed");
      } else {
        row +=
            fmt::format("{:>10.2f}", static_cast<double>(fetch->body) / (1 << 20) / fetch->seconds);
      }
    }
    fmt::print("{}\n", row);
  }
  if (o.goodput_only) return;
  fmt::print("  served again after a {}: {}\n", f.rebinding_note, seconds(f.after_rebinding_s));
  fmt::print("  served again after a {} s black hole ends: {} ({})\n", o.hole,
             seconds(f.after_hole_s), f.hole_note);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} on {} CPUs", one, five, fifteen,
                     std::thread::hardware_concurrency());
}

int run(int argc, char** argv) {
  HandleInterrupts();
  auto o = parseOptions(argc, argv);
  if (!o) {
    fmt::print(stderr, "{}\n", o.error().Message());
    return 2;
  }
  auto service = LocalService::Start(kServicePort);
  if (!service) {
    fmt::print(stderr, "bench_network: port {} is taken: {}\n", kServicePort,
               service.error().Message());
    return 1;
  }
  const std::string load_before = loadAverage();
  std::vector<Figures> all;
  for (Transport t : o->transports) {
    auto f = measure(*o, t);
    if (!f) {
      fmt::print(stderr, "bench_network: {}: {}\n", TransportName(t), f.error().Message());
      return 1;
    }
    all.push_back(*f);
  }
  fmt::print("\nLoad average before the run {}, after it {}\n", load_before, loadAverage());
  for (const Figures& f : all)
    print(*o, f);
  return 0;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  return vonra::bench::run(argc, argv);
}
