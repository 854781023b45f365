// Time to first shell output: `vonra ssh <device> -- echo ok` through a
// local devstack relay (its own ttfs_ms and ttfs_tunnel_ms), against the
// system's ssh straight to the same sshd (spawn to first byte of output),
// over QUIC and over the WebSocket with QUIC silenced. The first session
// of each case is shown apart: after QUIC went silent it pays the QUIC
// attempt, and the sessions after it remember that the WebSocket connected.
// Everything is real and on loopback: relay, agent, sshd, ssh client.
//
//   bench_ssh [runs] [--bin DIR]   (default 9 runs per case; prints median and min;
//                                  DIR: another build's vonra and vonra-devstack)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "process/process.h"
#include "support/background_program.h"
#include "support/file_text.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/sshd.h"

namespace vonra::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built vonra and vonra-devstack: this build's, or --bin DIR.
fs::path kBin = VONRA_BENCH_BIN_DIR;

std::string field(std::string_view text, std::string_view section, std::string_view key) {
  auto value = json::Parse(text);
  if (!value) return {};
  const json::Value* s = value->Find(section);
  const json::Value* k = s != nullptr ? s->Find(key) : nullptr;
  return k != nullptr ? k->Text() : std::string();
}

// Ends the run; thrown so that the programs started so far are stopped on
// the way out.
[[noreturn]] void die(const std::string& why) {
  throw std::runtime_error(why);
}

struct Sample {
  double median = 0;
  double min = 0;
};

Sample summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

// One devstack, a target device whose agent bridges to the sshd, and a
// client device, each enrolled in a home of its own under `root`.
class Stack {
 public:
  explicit Stack(fs::path root) : root_(std::move(root)), sshd_(root_ / "sshd") {
    if (!sshd_.Unavailable().empty()) die(sshd_.Unavailable());
    if (!sshd_.Running()) die(sshd_.Problem());
    devstack_ = std::make_unique<support::BackgroundProgram>(
        kBin / "vonra-devstack",
        std::vector<std::string>{"serve", "--state", state().string(), "--listen", "127.0.0.1:0",
                                 "--relay-listen", "127.0.0.1:0", "--wss-listen", "127.0.0.1:0",
                                 "--admin-listen", "127.0.0.1:0", "--token", "T"},
        support::ProgramOptions{}, root_ / "devstack");
    if (!support::Eventually([&] {
          return !field(support::ReadText(state() / "ports.json"), "admin", "url").empty();
        })) {
      die("vonra-devstack did not start: " + devstack_->Errors());
    }
    const std::string ports = support::ReadText(state() / "ports.json");
    control_url_ = field(ports, "controlPlane", "url");
    relay_ = field(ports, "relay", "address");
    wss_url_ = field(ports, "wss", "url");
    enroll("target");
    enroll("client");
  }

  const support::SSHD& Sshd() const { return sshd_; }

  support::EnvChanges HomeEnv(const std::string& name) const {
    const fs::path home = root_ / name;
    return {{"HOME", (home / "home").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"SSL_CERT_FILE", (state() / "ca.pem").string()},
            {"SSL_CERT_DIR", std::nullopt},
            {"CURL_CA_BUNDLE", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"VONRA_AUTH_TOKEN", std::nullopt},
            {"VONRA_KEYSTORE", "file"},
            {"VONRA_RELAY_WSS_URL", wss_url_}};
  }

  // (Re)starts the target's agent and waits until the relay has it.
  void StartTarget() {
    agent_.reset();
    support::ProgramOptions options;
    options.env = HomeEnv("target");
    options.env["VONRA_SSH_ADDR"] = sshd_.Address();
    agent_ = std::make_unique<support::BackgroundProgram>(
        kBin / "vonra", std::vector<std::string>{"up"}, options, root_ / "agent");
    if (!agent_->WaitForOutput("\u2713 Online"))
      die("the target did not come online: " + agent_->Errors());
  }

  void QuicSilent(bool on) {
    auto r = support::RunProgram(kBin / "vonra-devstack", {"ctl", "--state", state().string(),
                                                           "quic-silent", on ? "on" : "off"});
    if (r.exit_code != 0) die("ctl quic-silent: " + r.err);
  }

 private:
  fs::path state() const { return root_ / "state"; }

  void enroll(const std::string& name) {
    for (const char* sub : {"home", "config", "run"})
      fs::create_directories(root_ / name / sub);
    fs::permissions(root_ / name / "run", fs::perms::owner_all);
    support::ProgramOptions options;
    options.env = HomeEnv(name);
    auto r = support::RunProgram(
        kBin / "vonra",
        {"login", "--url", control_url_, "--relay", relay_, "--token", "T", "--name", name},
        options);
    if (r.exit_code != 0) die("login " + name + ": " + r.out + r.err);
  }

  fs::path root_;
  support::SSHD sshd_;
  std::unique_ptr<support::BackgroundProgram> devstack_;
  std::unique_ptr<support::BackgroundProgram> agent_;
  std::string control_url_;
  std::string relay_;
  std::string wss_url_;
};

// `ssh … localhost echo ok` straight to the sshd, with the options `vonra
// ssh` gives it: milliseconds from the spawn to the first byte of output.
double directOnce(const Stack& stack, const fs::path& known_hosts) {
  process::Command ssh{.name = "ssh",
                       .args = {"-n",
                                "-p",
                                std::to_string(stack.Sshd().Port()),
                                "-o",
                                "StrictHostKeyChecking=accept-new",
                                "-o",
                                "UserKnownHostsFile=" + known_hosts.string(),
                                "-o",
                                "HostKeyAlias=direct",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "LogLevel=ERROR",
                                "-o",
                                "IdentitiesOnly=yes",
                                "-i",
                                stack.Sshd().ClientKey().string(),
                                "localhost",
                                "echo",
                                "ok"},
                       .env = {},
                       .dir = {}};
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> first;
  std::string out;
  auto ran = process::RunAttached(ssh, Context::Background(), [&](std::string_view chunk) {
    if (!first) {
      first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
    }
    out += chunk;
  });
  if (!ran || out != "ok\n" || !first) die("direct ssh failed: " + out);
  return *first;
}

struct RelayRun {
  double ttfs_ms;
  double tunnel_ms;
  std::string transport;
};

RelayRun relayOnce(const Stack& stack) {
  support::ProgramOptions options;
  options.env = stack.HomeEnv("client");
  options.env["VONRA_SSH_IDENTITY"] = stack.Sshd().ClientKey().string();
  auto r = support::RunProgram(kBin / "vonra", {"ssh", "target", "--", "echo", "ok"}, options);
  static const std::regex metrics(
      R"(ttfs_tunnel_ms=(\d+) ttfs_ms=(\d+) device=\S+ transport=(\S+))");
  std::smatch m;
  if (r.exit_code != 0 || r.out.find("\nok\n") == std::string::npos ||
      !std::regex_search(r.err, m, metrics)) {
    die("vonra ssh failed: " + r.out + r.err);
  }
  return {std::stod(m[2]), std::stod(m[1]), m[3]};
}

void report(const char* name, const std::vector<double>& v) {
  Sample s = summarize(v);
  std::printf("  %-34s median %8.1f ms   min %8.1f ms\n", name, s.median, s.min);
}

void relayCase(const Stack& stack, const char* label, const std::string& want, int runs) {
  std::vector<double> ttfs, tunnel;
  // The host key is learnt once, as on any first use; and the transport
  // that connected is remembered for the next sessions.
  const RelayRun first = relayOnce(stack);
  std::printf("%s\n", label);
  std::printf("  %-34s %8.1f ms (tunnel %.1f ms, %s)\n", "first session", first.ttfs_ms,
              first.tunnel_ms, first.transport.c_str());
  for (int i = 0; i < runs; ++i) {
    RelayRun r = relayOnce(stack);
    if (r.transport != want) die("expected transport " + want + ", got " + r.transport);
    ttfs.push_back(r.ttfs_ms);
    tunnel.push_back(r.tunnel_ms);
  }
  report("ttfs_ms (vonra ssh)", ttfs);
  report("ttfs_tunnel_ms (vonra ssh)", tunnel);
}

int run(int runs) {
  std::string pattern = (fs::temp_directory_path() / "vonra-bench-ssh-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const fs::path root = pattern;
  int status = 0;
  try {
    Stack stack(root);
    stack.StartTarget();

    std::vector<double> direct;
    directOnce(stack, root / "direct_known_hosts");
    for (int i = 0; i < runs; ++i)
      direct.push_back(directOnce(stack, root / "direct_known_hosts"));
    std::printf("ssh straight to sshd (%d runs)\n", runs);
    report("first output", direct);

    relayCase(stack, "vonra ssh through the relay, QUIC", "quic", runs);

    stack.QuicSilent(true);
    stack.StartTarget();  // the agent too is on the WebSocket now
    // The first session after UDP went dark pays the QUIC attempt; the next
    // ones start the WebSocket at once beside QUIC.
    relayCase(stack, "vonra ssh through the relay, WSS (QUIC silent)", "wss", runs);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "bench_ssh: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bin" && i + 1 < argc) {
      vonra::bench::kBin = argv[++i];
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  return vonra::bench::run(runs);
}
