// bench_quic_path: the QUIC transport alone through the UDP lab, for tuning
// it: no devstack and no fixed port. Two measurements:
//
//   - goodput of one download (the listener's side sends, as the relay does)
//     at the round trips and losses asked for; with --peer, the sender is the
//     Go test peer (quic-go), a sender that is not ours;
//   - with --fair yes, the split between one QUIC and one TCP download at
//     once (under fairness.sh, which gives them one capped link to share).
//
//   bench_quic_path [--seconds N] [--rtt LIST] [--loss LIST] [--repeat N]
//                   [--peer PATH] [--fair yes [--tcp-congestion NAME]]
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/certs.h"
#include "support/net_lab.h"
#include "transport/quic/quic.h"
#include "transport/tcp.h"

namespace vonra::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace transport;

// "1,2,3": the numbers, or none when the text is not such a list.
std::vector<int> numbers(std::string_view value) {
  std::vector<int> out;
  const char* at = value.data();
  const char* end = value.data() + value.size();
  while (at < end) {
    int n = 0;
    auto [next, ec] = std::from_chars(at, end, n);
    if (ec != std::errc() || n < 0 || (next != end && *next != ',')) return {};
    out.push_back(n);
    at = next + 1;
  }
  return out;
}

struct Options {
  int seconds = 10;
  int repeat = 1;
  std::vector<int> rtts = {0, 50, 100, 300};
  std::vector<int> losses = {0, 1, 5};
  std::string peer;  // the Go QUIC test peer: the sender is quic-go
  bool fair = false;
  std::string tcp_congestion;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[i + 1];
    auto one = [&](int& out) {
      auto n = numbers(value);
      if (n.size() != 1) return false;
      out = n[0];
      return true;
    };
    bool ok = true;
    if (name == "--seconds") {
      ok = one(o.seconds);
    } else if (name == "--repeat") {
      ok = one(o.repeat);
    } else if (name == "--rtt") {
      o.rtts = numbers(value);
      ok = !o.rtts.empty();
    } else if (name == "--loss") {
      o.losses = numbers(value);
      ok = !o.losses.empty();
    } else if (name == "--peer") {
      o.peer = value;
    } else if (name == "--fair") {
      o.fair = value == "yes";
    } else if (name == "--tcp-congestion") {
      o.tcp_congestion = value;
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return o;
}

struct Material {
  support::CA ca = support::CA::Create("Bench CA");
  support::Cert relay =
      ca.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  support::Cert device = ca.Issue({.common_name = "device", .client = true});
  TLSClientConfig client{.chain_der = {device.DER()},
                         .key_der = device.key.PKCS8DER(),
                         .roots_der = {ca.Certificate().DER()},
                         .alpn = {"vonra/1"}};
};

// One download over a fresh connection through `lab`, which has the path's
// impairment from before the dial on (the handshake sees the path's round
// trips, as it would on such a network). Bytes read until `stop` says so.
class Download {
 public:
  static std::optional<Download> Start(const Material& m, const std::string& address,
                                       QUICListener* ours) {
    Download d;
    auto conn =
        DialQUIC(Context::Background().WithTimeout(20s), address, m.client, AgentSettings());
    if (!conn) {
      fmt::print(stderr, "dial: {}\n", conn.error().Message());
      return std::nullopt;
    }
    d.conn_ = *conn;
    const auto ctx = Context::Background().WithTimeout(20s);
    if (ours == nullptr) {
      // The Go peer opens a stream toward every client and pours into it.
      auto pushed = d.conn_->AcceptStream(ctx);
      if (!pushed) return std::nullopt;
      d.in_ = *pushed;
      return d;
    }
    auto accepted = ours->Accept(ctx);
    if (!accepted) return std::nullopt;
    d.server_ = *accepted;
    // The client asks, the listener's side answers with bytes for ever.
    auto opened = d.conn_->OpenStreamSync(ctx);
    if (!opened || !(*opened)->Write("go")) return std::nullopt;
    d.in_ = *opened;
    auto out = d.server_->AcceptStream(ctx);
    if (!out) return std::nullopt;
    d.out_ = *out;
    return d;
  }

  // Reads until `until`; the bytes read.
  std::uint64_t ReadUntil(Clock::time_point until) {
    std::thread pour;
    if (out_) {
      pour = std::thread([out = out_, stop = stop_] {
        std::string chunk(256 * 1024, 'q');
        while (!*stop && out->Write(chunk)) {
        }
      });
    }
    std::uint64_t bytes = 0;
    std::string buf(256 * 1024, '\0');
    while (Clock::now() < until) {
      auto n = in_->Read(buf);
      if (!n || *n == 0) break;
      bytes += *n;
    }
    *stop_ = true;
    conn_->CloseWithError(0, "");
    if (server_) server_->CloseWithError(0, "");
    if (pour.joinable()) pour.join();
    return bytes;
  }

 private:
  Download() = default;
  std::shared_ptr<QUICConnection> conn_;
  std::shared_ptr<QUICConnection> server_;
  std::shared_ptr<Stream> in_;
  std::shared_ptr<Stream> out_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

double mibPerSecond(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

int goodput(const Options& o, const Material& m, support::UDPLab& lab, QUICListener* ours) {
  fmt::print("goodput of one download, MiB/s ({} s each, {} run(s), lowest to highest)\n",
             o.seconds, o.repeat);
  fmt::print("{:>8}", "RTT");
  for (int l : o.losses)
    fmt::print("{:>18}", fmt::format("{} %", l));
  fmt::print("\n");
  for (int rtt : o.rtts) {
    fmt::print("{:>5} ms", rtt);
    for (int loss : o.losses) {
      std::vector<double> got;
      for (int r = 0; r < o.repeat; ++r) {
        lab.Set({.loss = loss / 100.0, .delay = std::chrono::milliseconds(rtt / 2)});
        auto d = Download::Start(m, lab.Address(), ours);
        if (!d) return 1;
        const auto start = Clock::now();
        const std::uint64_t bytes = d->ReadUntil(start + std::chrono::seconds(o.seconds));
        got.push_back(
            mibPerSecond(bytes, std::chrono::duration<double>(Clock::now() - start).count()));
      }
      std::sort(got.begin(), got.end());
      std::string cell;
      for (double g : got)
        cell += fmt::format("{}{:.2f}", cell.empty() ? "" : "/", g);
      fmt::print("{:>18}", cell);
      std::fflush(stdout);
    }
    fmt::print("\n");
  }
  return 0;
}

// A TCP server that sends bytes for ever to whoever connects, with the
// congestion control named (the system's default when empty).
class TCPSource {
 public:
  explicit TCPSource(const std::string& congestion)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, congestion] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!congestion.empty()) {
        ::setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                     static_cast<socklen_t>(congestion.size()));
      }
      std::string chunk(256 * 1024, 't');
      while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(c);
    });
  }
  ~TCPSource() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  TCPSource(const TCPSource&) = delete;
  TCPSource& operator=(const TCPSource&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One QUIC and one TCP download at once, straight to their servers, for
// `seconds`: what each gets. The link they share is the caller's: run
// under fairness.sh, which caps the loopback of a network namespace of its
// own with a drop-tail queue (tbf), so that both congestion controls meet
// real drops. The labs cannot stand in for it: a forwarder in user space
// never drops TCP segments, so the TCP sender's congestion control would
// never act.
int fairness(const Options& o, const Material& m, QUICListener& ours) {
  fmt::print("one QUIC and one TCP ({}) download at once, {} s each\n",
             o.tcp_congestion.empty() ? "the system's congestion control" : o.tcp_congestion,
             o.seconds);
  fmt::print("{:>12}{:>12}{:>12}\n", "QUIC MiB/s", "TCP MiB/s", "QUIC share");
  for (int r = 0; r < o.repeat; ++r) {
    TCPSource source(o.tcp_congestion);
    auto d = Download::Start(m, ours.Address(), &ours);
    if (!d) return 1;
    auto conn = DialTCP("127.0.0.1", std::to_string(source.Port()), 10s);
    if (!conn) return 1;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(o.seconds);
    std::uint64_t tcp_bytes = 0;
    std::thread reader([&] {
      std::string buf(256 * 1024, '\0');
      while (Clock::now() < until) {
        auto n = (*conn)->Read(buf);
        if (!n || *n == 0) break;
        tcp_bytes += *n;
      }
    });
    const std::uint64_t quic_bytes = d->ReadUntil(until);
    reader.join();
    (void)(*conn)->Close();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("{:>12.2f}{:>12.2f}{:>11.0f}%\n", mibPerSecond(quic_bytes, took),
               mibPerSecond(tcp_bytes, took),
               100.0 * static_cast<double>(quic_bytes) /
                   static_cast<double>(std::max<std::uint64_t>(1, quic_bytes + tcp_bytes)));
    std::fflush(stdout);
  }
  return 0;
}

int run(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    fmt::print(stderr,
               "usage: bench_quic_path [--seconds N] [--rtt LIST] [--loss LIST] [--repeat N] "
               "[--peer PATH] [--fair yes [--tcp-congestion NAME]]\n");
    return 2;
  }
  Material m;
  auto listener = QUICListener::Listen("127.0.0.1:0",
                                       {.chain_der = {m.relay.DER()},
                                        .key_der = m.relay.key.PKCS8DER(),
                                        .client_roots_der = {m.ca.Certificate().DER()},
                                        .alpn = {"vonra/1"}},
                                       DefaultSettings());
  if (!listener) return 1;
  QUICListener* ours = listener->get();
  std::string upstream = (*listener)->Address();
  // With --peer, quic-go serves instead of our listener: it pushes one
  // stream of many bytes toward every client that connects.
  std::optional<support::BackgroundProgram> go;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vonra-quic-path";
  if (!o->peer.empty()) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ca.pem") << m.ca.PEM();
    std::ofstream(dir / "relay.pem") << m.relay.PEM();
    std::ofstream(dir / "relay.key") << m.relay.key.PEM(support::KeyForm::kPKCS8);
    go.emplace(
        o->peer,
        std::vector<std::string>{"-role", "server", "-cert", (dir / "relay.pem").string(), "-key",
                                 (dir / "relay.key").string(), "-ca", (dir / "ca.pem").string(),
                                 "-push", std::to_string(256 << 20)},
        support::ProgramOptions{}, dir / "peer");
    if (!go->WaitForOutput("listening ")) return 1;
    const std::string out = go->Output();
    const auto at = out.find("listening ") + 10;
    upstream = out.substr(at, out.find('\n', at) - at);
    ours = nullptr;
  }
  auto lab = support::UDPLab::Start(upstream, {.seed = 7});
  if (!lab) return 1;
  const int rc = o->fair ? fairness(*o, m, **listener) : goodput(*o, m, **lab, ours);
  if (go) std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  return vonra::bench::run(argc, argv);
}
