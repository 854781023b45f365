// This machine's side: the local AI services, the SSH server the bridge
// joins sessions to.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <memory>

#include "agent/ssh_bridge.h"
#include "base/net.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "json/json.h"
#include "transport/tcp.h"

namespace vonra::doctor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// As the scanner's identity probe: 2 s for the exchange, the first 8 KiB.
constexpr auto kProbeTimeout = 2s;
constexpr std::size_t kProbeBody = 8192;
// A streamed answer of a few tokens from a model already in memory.
constexpr auto kStreamTimeout = 30s;
// The SSH server names itself first; nothing within this is no SSH server.
constexpr auto kSSHTimeout = 5s;

std::string ms(Clock::duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string url(int port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

struct Answer {
  int status = 0;
  std::string body;  // the first kProbeBody bytes
};

// GET of a local service as the scanner sends it: redirects only within
// the service, no proxy.
Result<Answer> get(int port, std::string_view path) {
  auto request = http::NewRequest("GET", url(port, path));
  if (!request) return Fail(request.error());
  http::Client client(
      {.timeout = kProbeTimeout, .redirects_stay_local = true, .proxy_from_environment = false});
  Answer answer;
  bool enough = false;
  auto done = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        answer.status = head.status;
        return Ok();
      },
      [&](std::string_view piece) -> Result<void> {
        answer.body.append(piece.substr(0, kProbeBody - answer.body.size()));
        if (answer.body.size() < kProbeBody) return Ok();
        enough = true;
        return Fail(Error("enough"));
      });
  if (!done && !enough) return Fail(done.error());
  return answer;
}

// The models Ollama holds in memory now (GET /api/ps).
struct LoadedModel {
  std::string Name;
  static constexpr auto JsonFields() {
    return json::Record<LoadedModel>("doctor.LoadedModel", json::Field("name", &LoadedModel::Name));
  }
};
struct LoadedModels {
  std::vector<LoadedModel> Models;
  static constexpr auto JsonFields() {
    return json::Record<LoadedModels>("doctor.LoadedModels",
                                      json::Field("models", &LoadedModels::Models));
  }
};

// Whether Ollama's answers stream through: asks a model it already has in
// memory for a few tokens (never one it would have to load or pull), and
// sees whether the first line arrives before the answer ends.
CheckResult checkOllamaStreaming(const services::Service& service) {
  const std::string name = service.Name + " streaming";
  auto ps = get(service.Port, "/api/ps");
  LoadedModels loaded;
  if (!ps || ps->status != 200 || !json::DecodeFirst(ps->body, loaded) || loaded.Models.empty() ||
      loaded.Models.front().Name.empty()) {
    return result(name, Status::kSkipped,
                  "not checked: no model is loaded (the check never loads one)");
  }
  const std::string model = loaded.Models.front().Name;
  auto body =
      json::Marshal(json::Value::Map({{"model", model},
                                      {"prompt", "Say OK."},
                                      {"stream", true},
                                      {"options", json::Value::Map({{"num_predict", 3}})}}));
  auto request =
      http::NewRequest("POST", url(service.Port, "/api/generate"), body ? *body : std::string());
  if (!request) return result(name, Status::kSkipped, request.error().Message());
  request->headers.push_back({"Content-Type", "application/json"});
  http::Client client(
      {.timeout = kStreamTimeout, .redirects_stay_local = true, .proxy_from_environment = false});
  int status = 0;
  std::string seen;
  std::optional<Clock::time_point> first_line;
  int later_pieces = 0;
  auto done = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        status = head.status;
        return Ok();
      },
      [&](std::string_view piece) -> Result<void> {
        if (first_line) {
          ++later_pieces;
          return Ok();
        }
        seen.append(piece);
        if (seen.find('\n') != std::string::npos) first_line = Clock::now();
        return Ok();
      });
  const Clock::time_point end = Clock::now();
  if (!done) {
    return result(name, Status::kWarn, "the streamed answer broke off: " + done.error().Message(),
                  "restart " + service.Name);
  }
  if (status < 200 || status > 299) {
    return result(name, Status::kSkipped,
                  fmt::format("not checked: /api/generate answered HTTP {}", status));
  }
  if (first_line && later_pieces > 0 && end - *first_line >= kStreamedGap) {
    return result(
        name, Status::kOK,
        fmt::format("{}: the first chunk came {} before the end", model, ms(end - *first_line)));
  }
  return result(
      name, Status::kWarn, model + ": the answer came all at once, not as it was made",
      fmt::format("something in front of {} on port {} holds streamed answers back (a reverse "
                  "proxy: turn its buffering off); remote users see nothing until the end",
                  service.Name, service.Port));
}

std::vector<CheckResult> checkService(const services::Service& service) {
  const std::string name = "service " + service.Name;
  std::vector<CheckResult> out;
  const auto start = Clock::now();
  auto identity = services::IdentityOf(service.Name);
  if (!identity) {
    out.push_back(result(name, Status::kOK,
                         fmt::format("port {} open (any program there counts as {}); streaming "
                                     "not checked",
                                     service.Port, service.Name)));
  } else if (auto answer = get(service.Port, identity->path); !answer) {
    out.push_back(
        result(name, Status::kFail,
               fmt::format("port {} is open, but GET {} got no answer: {}", service.Port,
                           identity->path, answer.error().Message()),
               fmt::format("restart {}: it takes connections but does not answer", service.Name)));
  } else if (answer->status < 200 || answer->status > 299 ||
             answer->body.find(identity->marker) == std::string::npos) {
    out.push_back(result(
        name, Status::kWarn,
        fmt::format("port {} answers GET {} with HTTP {}, not as {}: the agent leaves it out",
                    service.Port, identity->path, answer->status, service.Name),
        fmt::format("another program holds port {}; run {} there, or name its port: "
                    "VONRA_SERVICES={}:<port>",
                    service.Port, service.Name, service.Name)));
  } else {
    out.push_back(result(name, Status::kOK,
                         fmt::format("answers as {} on port {}", service.Name, service.Port)));
  }
  out.back().duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (out.back().status != Status::kOK || !identity) return out;
  if (service.Name == "ollama") {
    out.push_back(timed([&] { return checkOllamaStreaming(service); }));
  } else {
    out.back().detail +=
        "; streaming not checked (it offers no request that streams without "
        "starting work)";
  }
  return out;
}

}  // namespace

std::vector<CheckResult> checkServices(const services::ScanOptions& scan) {
  const auto start = Clock::now();
  std::vector<services::Service> open;
  std::vector<std::string> closed;
  for (const services::Service& target : services::Targets(scan)) {
    if (services::PortOpen(target.Port)) {
      open.push_back(target);
    } else {
      closed.push_back(fmt::format("{} ({})", target.Name, target.Port));
    }
  }
  std::vector<CheckResult> out;
  if (open.empty()) {
    out.push_back(
        result("services", Status::kWarn,
               "none runs: nothing listens on " + fmt::format("{}", fmt::join(closed, ", ")),
               "start the AI service to share, or name its port: "
               "VONRA_SERVICES=name:port"));
  } else {
    std::string detail =
        fmt::format("{} of {} ports open", open.size(), open.size() + closed.size());
    if (!closed.empty()) detail += "; not running: " + fmt::format("{}", fmt::join(closed, ", "));
    out.push_back(result("services", Status::kOK, detail));
  }
  out.back().duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  for (const services::Service& service : open) {
    for (CheckResult& r : checkService(service))
      out.push_back(std::move(r));
  }
  return out;
}

CheckResult checkSSH(const std::string& address_option) {
  const std::string name = "ssh server";
  const std::string address =
      address_option.empty() ? std::string(agent::kDefaultSSHAddress) : address_option;
  auto split = SplitHostPort(address);
  if (!split) {
    return result(name, Status::kFail, split.error().Message(),
                  "set VONRA_SSH_ADDR to the SSH server's host:port");
  }
  auto conn = transport::DialTCP(split->host, split->port, kSSHTimeout);
  if (!conn) {
    return result(name, Status::kWarn,
                  fmt::format("nothing answers at {}: {}", address, conn.error().Message()),
                  "start an SSH server (Debian: apt install openssh-server) if vonra ssh "
                  "should reach this machine, or set VONRA_SSH_ADDR to where it listens");
  }
  // A server that takes the connection and says nothing is given up on.
  auto stop = std::make_shared<Signal>();
  std::shared_ptr<transport::SocketStream> stream = *conn;
  if (auto watch = StartTask([stream, stop] {
        if (!stop->WaitFor(kSSHTimeout)) stream->Abort();
      });
      !watch) {
    stream->Abort();
    return result(name, Status::kSkipped, "not checked: " + watch.error().Message());
  }
  std::string banner;
  std::array<char, 256> buf{};
  while (banner.find('\n') == std::string::npos && banner.size() < 255) {
    auto n = stream->Read(buf);
    if (!n || *n == 0) break;
    banner.append(buf.data(), *n);
  }
  stop->Fire();
  stream->Abort();
  banner = std::string(TrimSpace(banner.substr(0, banner.find('\n'))));
  if (!banner.starts_with("SSH-")) {
    return result(name, Status::kFail,
                  fmt::format("{} takes connections but does not name itself as an SSH server{}",
                              address, banner.empty() ? "" : ": " + QuoteUnprintable(banner)),
                  "set VONRA_SSH_ADDR to the SSH server's host:port");
  }
  return result(name, Status::kOK, fmt::format("{} at {}", QuoteUnprintable(banner), address));
}

}  // namespace vonra::doctor
