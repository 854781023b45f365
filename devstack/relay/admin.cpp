#include "relay/admin.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>

#include "json_answer.h"
#include "records.h"
#include "wire/framing.h"
#include "wire/messages.h"

namespace vonra::devstack::relay {
namespace {

// How long a batch command may take to reach the agent.
constexpr auto kBatchWait = std::chrono::seconds(10);

bool keyMatches(const HttpRequest& request, const std::string& key) {
  const std::string* auth = request.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (key.empty() || auth == nullptr || !auth->starts_with(kPrefix)) return false;
  std::string_view given = std::string_view(*auth).substr(kPrefix.size());
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

std::optional<int64_t> parseInt(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

HttpResponse Admin::Handle(const HttpRequest& request) {
  HttpResponse answer = keyMatches(request, key_)
                            ? route(request)
                            : ErrorJsonAnswer(401, "the admin key is missing or wrong");
  fmt::print("relay admin: {} {} \u2192 {}\n", request.method, request.target, answer.status);
  std::fflush(stdout);
  return answer;
}

HttpResponse Admin::route(const HttpRequest& request) {
  const std::string path = request.Path();
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";

  if (path == "/admin/status") {
    return get ? JsonAnswer(200, status()) : ErrorJsonAnswer(405, "method not allowed");
  }
  if (!path.starts_with("/admin/")) return ErrorJsonAnswer(404, "not found");
  if (!post) {
    return path == "/admin/heartbeat-period" || path == "/admin/heartbeat-mode" ||
                   path == "/admin/drop" || path == "/admin/quic-silent" ||
                   path == "/admin/batch" || path == "/admin/idle-streams"
               ? ErrorJsonAnswer(405, "method not allowed")
               : ErrorJsonAnswer(404, "not found");
  }

  if (path == "/admin/heartbeat-period") {
    auto seconds = parseInt(request.Query("s"));
    // Longer than a day is no use for development, and keeps the agent's
    // period arithmetic far from any overflow.
    if (!seconds || *seconds > 86400) {
      return ErrorJsonAnswer(400, "s must be a whole number of seconds, at most 86400");
    }
    service_.SetHeartbeatPeriod(*seconds);
  } else if (path == "/admin/heartbeat-mode") {
    auto mode = ParseHeartbeatMode(request.Query("mode"));
    if (!mode) {
      return ErrorJsonAnswer(
          400, "mode must be one of ok, reject, force-upgrade, update-available, silent");
    }
    service_.SetHeartbeatMode(*mode, request.Query("hint"));
  } else if (path == "/admin/drop") {
    const std::string device = request.Query("device");
    if (device.empty()) return ErrorJsonAnswer(400, "device is required");
    if (service_.Drop(device) == 0)
      return ErrorJsonAnswer(404, "device " + device + " is not online");
  } else if (path == "/admin/batch") {
    return batch(request);
  } else if (path == "/admin/idle-streams") {
    return idleStreams(request);
  } else if (path == "/admin/quic-silent") {
    const std::string on = request.Query("on");
    if (on != "1" && on != "0") return ErrorJsonAnswer(400, "on must be 1 or 0");
    if (quic_ == nullptr) return ErrorJsonAnswer(409, "this relay has no QUIC endpoint");
    quic_silent_ = on == "1";
    quic_->SetSilent(quic_silent_);
  } else {
    return ErrorJsonAnswer(404, "not found");
  }
  return JsonAnswer(200, status());
}

// One "batch_command" stream: the request body goes to the agent as the
// payload, and the agent's one reply frame comes back as the answer.
HttpResponse Admin::batch(const HttpRequest& request) {
  const std::string device = request.Query("device");
  if (device.empty()) return ErrorJsonAnswer(400, "device is required");
  auto payload = json::Parse(request.body.empty() ? "null" : request.body);
  if (!payload) return ErrorJsonAnswer(400, "the body must be JSON: " + payload.error().Message());
  auto stream = service_.OpenToAgent(device, Context::Background().WithTimeout(kBatchWait));
  if (!stream) {
    return stream.error().Is(kNotOnline)
               ? ErrorJsonAnswer(404, "device " + device + " is not online")
               : ErrorJsonAnswer(502, "could not reach the device: " + stream.error().Message());
  }
  struct Closer {
    transport::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**stream};
  if (auto r = wire::WriteMsg(
          **stream,
          wire::MakeEnvelope(wire::kTypeBatchCommand,
                             json::Value::Raw(request.body.empty() ? "null" : request.body)));
      !r) {
    return ErrorJsonAnswer(502, "could not reach the device: " + r.error().Message());
  }
  auto reply = wire::ReadFrame(**stream);
  if (!reply) return ErrorJsonAnswer(502, "the agent gave no reply: " + reply.error().Message());
  return {200, "application/json", *reply};
}

// Streams opened and left idle, beyond the bound a well-behaved relay keeps:
// the agent must serve what it can, reset the rest and stay online.
HttpResponse Admin::idleStreams(const HttpRequest& request) {
  const std::string device = request.Query("device");
  if (device.empty()) return ErrorJsonAnswer(400, "device is required");
  auto n = parseInt(request.Query("n"));
  if (!n || *n < 0 || *n > 100000) return ErrorJsonAnswer(400, "n must be 0 to 100000");
  std::vector<std::shared_ptr<transport::Stream>> opened;
  std::string error;
  // Over QUIC the agent's stream credit makes opens wait; give up on those
  // after a while and report how many were opened.
  const Context ctx = Context::Background().WithTimeout(kBatchWait);
  for (int64_t i = 0; i < *n; ++i) {
    auto stream = service_.OpenToAgentUnbounded(device, ctx);
    if (!stream) {
      if (stream.error().Is(kNotOnline)) {
        return ErrorJsonAnswer(404, "device " + device + " is not online");
      }
      error = stream.error().Message();
      break;
    }
    opened.push_back(std::move(*stream));
  }
  std::vector<std::shared_ptr<transport::Stream>> released;
  {
    std::lock_guard lock(idle_mu_);
    if (*n == 0) released.swap(idle_);
    idle_.insert(idle_.end(), opened.begin(), opened.end());
  }
  released.clear();  // closes them, outside the lock
  auto answer = json::Value::Map({{"opened", static_cast<int64_t>(opened.size())}});
  if (!error.empty())
    answer = json::Value::Map({{"opened", static_cast<int64_t>(opened.size())}, {"error", error}});
  return JsonAnswer(200, answer);
}

AdminStatus Admin::status() const {
  return {.HeartbeatPeriodS = service_.HeartbeatPeriod(),
          .HeartbeatMode = std::string(HeartbeatModeName(service_.Mode())),
          .ReconnectHint = service_.ReconnectHint(),
          .QUICSilent = quic_silent_,
          .Devices = service_.Online()};
}

}  // namespace vonra::devstack::relay
