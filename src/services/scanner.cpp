#include "services/scanner.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/log.h"
#include "http/http.h"
#include "services/ports.h"
#include "services/scan_steps.h"
#include "transport/tcp.h"

namespace vonra::services {

using namespace std::chrono_literals;

const std::map<std::string, Identity, std::less<>> identities = {
    {"ollama", {"/api/version", "\"version\""}},  {"lmstudio", {"/v1/models", "\"data\""}},
    {"comfyui", {"/system_stats", "\"system\""}}, {"jupyter", {"/api/status", "\"started\""}},
    {"open-webui", {"/health", "\"status\""}},
};

namespace {

constexpr auto kConnectTimeout = 300ms;
constexpr auto kProbeTimeout = 2s;
constexpr std::size_t kProbeBodyLimit = 8192;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign ("+8000", "08", "-1"); anything
// else, or a value past 64 bits, is not a number.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

}  // namespace

std::vector<Service> KnownPorts() {
  std::vector<Service> out;
  out.reserve(ServicePorts.size());
  // ServicePorts is ordered by name already.
  for (const auto& [name, port] : ServicePorts)
    out.push_back({name, port});
  return out;
}

std::vector<Service> ParseOverrides(std::string_view text) {
  std::vector<Service> out;
  std::string_view rest = trim(text);
  if (rest.empty()) return out;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (auto colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view name = trim(piece.substr(0, colon));
      auto port = parseInt(trim(piece.substr(colon + 1)));
      if (port && *port >= 1 && *port <= 65535 && !name.empty()) {
        out.push_back({std::string(name), static_cast<int>(*port)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<Service> targets(const ScanOptions& options) {
  std::vector<Service> out = KnownPorts();
  for (const Service& o : options.overrides) {
    bool replaced = false;
    for (Service& t : out) {
      if (t.Name == o.Name) {
        t.Port = o.Port;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(o);
  }
  return out;
}

std::vector<Service> Targets(const ScanOptions& options) {
  return targets(options);
}

bool PortOpen(int port) {
  return listening(port);
}

std::optional<IdentityProbe> IdentityOf(std::string_view name) {
  auto it = identities.find(name);
  if (it == identities.end()) return std::nullopt;
  return IdentityProbe{it->second.path, it->second.marker};
}

bool listening(int port) {
  const std::string port_text = std::to_string(port);
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto conn = transport::DialTCP(host, port_text, kConnectTimeout);
    if (conn) {
      (*conn)->Abort();
      return true;
    }
  }
  return false;
}

bool answersAs(int port, std::string_view path, std::string_view marker) {
  auto request = http::NewRequest("GET", fmt::format("http://127.0.0.1:{}{}", port, path));
  if (!request) return false;
  http::Client client({.timeout = kProbeTimeout});
  std::string body;
  bool status_ok = false;
  bool have_enough = false;
  auto result = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        status_ok = head.status >= 200 && head.status <= 299;
        if (!status_ok) return Fail(Error("status outside 2xx"));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        body.append(chunk.substr(0, kProbeBodyLimit - body.size()));
        if (body.size() < kProbeBodyLimit) return Ok();
        // The first 8,192 bytes decide; the rest is never read.
        have_enough = true;
        return Fail(Error("probe body limit reached"));
      });
  if (!status_ok || (!result && !have_enough)) return false;
  return body.find(marker) != std::string::npos;
}

std::vector<Service> Scan(const ScanOptions& options) {
  std::vector<Service> found;
  for (const Service& target : targets(options)) {
    if (!listening(target.Port)) continue;
    if (auto id = identities.find(target.Name); id != identities.end()) {
      if (!answersAs(target.Port, id->second.path, id->second.marker)) {
        Logf("[scanner] port {} is in use but does not answer as {} \u2014 skipping", target.Port,
             target.Name);
        continue;
      }
    }
    found.push_back(target);
  }
  return found;
}

std::vector<std::string> Names(const std::vector<Service>& services) {
  std::vector<std::string> names;
  names.reserve(services.size());
  for (const Service& s : services)
    names.push_back(s.Name);
  return names;
}

}  // namespace vonra::services
