#include "relay/service.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ca.h"
#include "relay/quic_endpoint.h"
#include "relay/service_state.h"
#include "wire/messages.h"

namespace vonra::devstack::relay {
namespace {

// The hint of a heartbeat whose session the relay does not know (a token
// from an earlier connection, or another device's).
constexpr const char* kUnknownSession = "unknown session \u2014 register again";

std::string newSessionToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

bool sameToken(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A stream towards an agent that holds one of its connection's slots until
// it goes.
class SlottedStream final : public transport::Stream {
 public:
  SlottedStream(std::shared_ptr<transport::Stream> inner, std::shared_ptr<StreamSlots> slots)
      : inner_(std::move(inner)), slots_(std::move(slots)) {}
  ~SlottedStream() override { slots_->Give(); }
  SlottedStream(const SlottedStream&) = delete;
  SlottedStream& operator=(const SlottedStream&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Result<void> Write(std::string_view data) override { return inner_->Write(data); }
  Result<void> Close() override { return inner_->Close(); }
  void Reset() override { inner_->Reset(); }
  bool Abandoned() const override { return inner_->Abandoned(); }

 private:
  std::shared_ptr<transport::Stream> inner_;
  std::shared_ptr<StreamSlots> slots_;
};

}  // namespace

std::string_view HeartbeatModeName(HeartbeatMode mode) {
  switch (mode) {
    case HeartbeatMode::kOK:
      return "ok";
    case HeartbeatMode::kReject:
      return "reject";
    case HeartbeatMode::kForceUpgrade:
      return "force-upgrade";
    case HeartbeatMode::kUpdateAvailable:
      return "update-available";
    case HeartbeatMode::kSilent:
      return "silent";
  }
  return "ok";
}

std::optional<HeartbeatMode> ParseHeartbeatMode(std::string_view name) {
  for (HeartbeatMode m : {HeartbeatMode::kOK, HeartbeatMode::kReject, HeartbeatMode::kForceUpgrade,
                          HeartbeatMode::kUpdateAvailable, HeartbeatMode::kSilent}) {
    if (HeartbeatModeName(m) == name) return m;
  }
  return std::nullopt;
}

Service::Service(ServiceSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

Service::~Service() = default;

void Service::Serve(const std::shared_ptr<DeviceSession>& session, std::string_view transport) {
  if (session->subprotocol != wire::kAgentProtocol) {
    // The ssh command's session: each stream is one dial.
    std::shared_ptr<State> state = state_;
    logLine(fmt::format("{} connected over {} for ssh", session->device_id, transport));
    for (;;) {
      auto stream = session->conn->AcceptStream(Context::Background());
      if (!stream) break;
      std::thread([state, dialler = session->device_id, stream = *stream] {
        state->serveSSHDial(dialler, stream);
      }).detach();
    }
    logLine(fmt::format("{} ssh session ended ({})", session->device_id, transport));
    return;
  }

  // The session's thread may outlive this object (a relay that stops leaves
  // its sessions to end on their own): it holds the state itself.
  std::shared_ptr<State> state = state_;
  auto agent = std::make_shared<AgentSession>();
  agent->session = session;
  agent->info.DeviceID = session->device_id;
  agent->info.Transport = transport;
  {
    std::lock_guard lock(state->mu);
    state->sessions.push_back(agent);
  }
  logLine(fmt::format("{} connected over {}", session->device_id, transport));
  for (;;) {
    auto stream = session->conn->AcceptStream(Context::Background());
    if (!stream) break;
    // One task per stream; it keeps what it uses alive by itself, as the
    // connection may end (and Serve return) while it still runs.
    std::thread([state, agent, stream = *stream] {
      state->serveAgentStream(agent, stream);
    }).detach();
  }
  state->forget(agent);
  logLine(fmt::format("{} disconnected ({})", session->device_id, transport));
}

void Service::State::serveAgentStream(const std::shared_ptr<AgentSession>& agent,
                                      const std::shared_ptr<transport::Stream>& stream) {
  StreamCloser closer{*stream};
  wire::Envelope env;
  if (auto r = wire::ReadMsg(*stream, env); !r) {
    if (!r.error().Is(kEOF)) {
      logLine(fmt::format("{}: unreadable message: {}", agent->info.DeviceID, r.error().Message()));
    }
    return;
  }
  if (env.Type == wire::kTypeRegister) {
    registerDevice(*agent, *stream, env.Payload);
  } else if (env.Type == wire::kTypeHeartbeat) {
    heartbeat(*agent, *stream, env.Payload);
  } else if (env.Type == wire::kTypeServiceReport) {
    serviceReport(*agent, *stream, env.Payload);
  } else {
    logLine(fmt::format("{}: unexpected message type {:?}; stream closed", agent->info.DeviceID,
                        env.Type));
  }
}

void Service::State::registerDevice(AgentSession& agent, transport::Stream& stream,
                                    const std::string& payload) {
  wire::RegisterPayload p;
  if (auto r = json::Unmarshal(payload.empty() ? "{}" : payload, p); !r) {
    logLine(fmt::format("{}: register refused: {}", agent.info.DeviceID, r.error().Message()));
    return;
  }
  // The certificate names the device; a connection may speak only for it.
  if (p.DeviceID != agent.info.DeviceID) {
    logLine(
        fmt::format("{}: register refused: it names device {:?}", agent.info.DeviceID, p.DeviceID));
    return;
  }
  std::string token = newSessionToken();
  if (token.empty()) {
    logLine(fmt::format("{}: register failed: no random bytes", agent.info.DeviceID));
    return;
  }
  int64_t period = 0;
  {
    std::lock_guard lock(mu);
    const bool was_online = registeredLocked(agent.info.DeviceID) > 0;
    const bool first = agent.token.empty();
    agent.token = token;
    agent.info.Hostname = p.Hostname;
    agent.info.OS = p.OS;
    agent.info.Arch = p.Arch;
    agent.info.AgentVersion = p.AgentVersion;
    agent.info.RegisteredAt = FormatRFC3339(std::chrono::system_clock::now());
    agent.info.Heartbeats = 0;
    period = period_s;
    if (first && !was_online && on_presence) on_presence(agent.info.DeviceID, true);
  }
  if (auto r = wire::WriteMsg(stream, wire::RegisterResponse{token, period}); !r) {
    logLine(fmt::format("{}: register reply: {}", agent.info.DeviceID, r.error().Message()));
    return;
  }
  logLine(fmt::format("{} registered over {} (host {:?}, {}/{}, agent {}), heartbeat every {}s",
                      agent.info.DeviceID, agent.info.Transport, p.Hostname, p.OS, p.Arch,
                      p.AgentVersion, period));
}

void Service::State::heartbeat(AgentSession& agent, transport::Stream& stream,
                               const std::string& payload) {
  wire::HeartbeatPayload p;
  if (auto r = json::Unmarshal(payload.empty() ? "{}" : payload, p); !r) {
    logLine(fmt::format("{}: unreadable heartbeat: {}", agent.info.DeviceID, r.error().Message()));
    return;
  }
  wire::HeartbeatResponse answer;
  bool silent = false;
  {
    std::lock_guard lock(mu);
    if (p.DeviceID != agent.info.DeviceID || !sameToken(p.SessionToken, agent.token)) {
      answer.ReconnectHint = kUnknownSession;
    } else {
      ++agent.info.Heartbeats;
      silent = mode == HeartbeatMode::kSilent;
      answer.OK = mode != HeartbeatMode::kReject;
      if (mode == HeartbeatMode::kReject) answer.ReconnectHint = hint;
      answer.ForceUpgrade = mode == HeartbeatMode::kForceUpgrade;
      answer.UpdateAvailable = mode == HeartbeatMode::kUpdateAvailable;
    }
  }
  if (silent) {
    // A relay that took the stream and never answers: whatever the agent
    // sends is read and dropped until its side or the connection ends.
    char buf[512];
    for (auto n = stream.Read(buf); n && *n > 0; n = stream.Read(buf)) {
    }
    return;
  }
  if (auto r = wire::WriteMsg(stream, answer); !r) {
    logLine(fmt::format("{}: heartbeat reply: {}", agent.info.DeviceID, r.error().Message()));
    return;
  }
  if (!answer.OK) {
    logLine(fmt::format("{}: heartbeat rejected ({})", agent.info.DeviceID, answer.ReconnectHint));
  } else if (answer.ForceUpgrade) {
    logLine(fmt::format("{}: heartbeat answered with a forced upgrade", agent.info.DeviceID));
  }
}

void Service::State::serviceReport(AgentSession& agent, transport::Stream& stream,
                                   const std::string& payload) {
  wire::ServiceReportPayload p;
  auto decoded = json::Unmarshal(payload.empty() ? "{}" : payload, p);
  bool ok = false;
  if (decoded) {
    std::lock_guard lock(mu);
    ok = !agent.token.empty();  // a report belongs to a registered session
    if (ok) agent.info.Services = p.Services.value_or(std::vector<wire::ReportedService>{});
  }
  if (auto r = wire::WriteMsg(stream, wire::ServiceReportAck{ok}); !r) {
    logLine(fmt::format("{}: service report reply: {}", agent.info.DeviceID, r.error().Message()));
    return;
  }
  if (!decoded) {
    logLine(fmt::format("{}: unreadable service report: {}", agent.info.DeviceID,
                        decoded.error().Message()));
  } else if (!ok) {
    logLine(fmt::format("{}: service report before registration refused", agent.info.DeviceID));
  } else {
    std::string names;
    for (const wire::ReportedService& s : p.Services.value_or(std::vector<wire::ReportedService>{}))
      names += fmt::format("{}{}:{}", names.empty() ? "" : " ", s.Name, s.Port);
    logLine(fmt::format("{} reports services [{}]", agent.info.DeviceID, names));
  }
}

Result<std::shared_ptr<transport::Stream>> Service::State::openToAgent(const std::string& device_id,
                                                                       const Context& ctx,
                                                                       bool bounded,
                                                                       bool request) const {
  std::shared_ptr<DeviceSession> newest;
  std::shared_ptr<StreamSlots> slots;
  std::shared_ptr<SessionCounters> counters;
  {
    std::lock_guard lock(mu);
    for (const auto& s : sessions) {
      if (s->info.DeviceID == device_id && !s->token.empty()) {
        newest = s->session;
        slots = s->slots;
        counters = s->counters;
      }
    }
  }
  if (!newest) return Fail(Error(kNotOnline));
  auto counted = [&](std::shared_ptr<transport::Stream> stream) {
    counters->streams.fetch_add(1, std::memory_order_relaxed);
    if (request) counters->requests.fetch_add(1, std::memory_order_relaxed);
    return monitor::Counted(std::move(stream), counters->bytes);
  };
  if (!bounded) {
    auto stream = newest->conn->OpenStreamSync(ctx);
    if (!stream) return Fail(stream.error());
    return counted(std::move(*stream));
  }
  if (!slots->Take(ctx)) return Fail(ctx.Err().value_or(Error(kCanceled)));
  auto stream = newest->conn->OpenStreamSync(ctx);
  if (!stream) {
    slots->Give();
    return Fail(stream.error());
  }
  return counted(std::make_shared<SlottedStream>(std::move(*stream), std::move(slots)));
}

Result<std::shared_ptr<transport::Stream>> Service::OpenToAgent(const std::string& device_id,
                                                                const Context& ctx,
                                                                bool request) const {
  return state_->openToAgent(device_id, ctx, /*bounded=*/true, request);
}

Result<std::shared_ptr<transport::Stream>> Service::OpenToAgentUnbounded(
    const std::string& device_id, const Context& ctx) const {
  return state_->openToAgent(device_id, ctx, /*bounded=*/false);
}

void Service::State::forget(const std::shared_ptr<AgentSession>& agent) {
  std::lock_guard lock(mu);
  std::erase(sessions, agent);
  if (!agent->token.empty() && registeredLocked(agent->info.DeviceID) == 0 && on_presence) {
    on_presence(agent->info.DeviceID, false);
  }
}

void Service::SetHeartbeatPeriod(int64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->period_s = seconds;
}

int64_t Service::HeartbeatPeriod() const {
  std::lock_guard lock(state_->mu);
  return state_->period_s;
}

void Service::SetHeartbeatMode(HeartbeatMode mode, std::string hint) {
  std::lock_guard lock(state_->mu);
  state_->mode = mode;
  state_->hint = mode == HeartbeatMode::kReject ? std::move(hint) : std::string();
}

HeartbeatMode Service::Mode() const {
  std::lock_guard lock(state_->mu);
  return state_->mode;
}

std::string Service::ReconnectHint() const {
  std::lock_guard lock(state_->mu);
  return state_->hint;
}

std::vector<OnlineDevice> Service::Online() const {
  std::lock_guard lock(state_->mu);
  std::vector<OnlineDevice> out;
  for (const auto& s : state_->sessions) {
    if (s->token.empty()) continue;
    OnlineDevice d = s->info;
    d.Streams = s->counters->streams.load(std::memory_order_relaxed);
    d.Requests = s->counters->requests.load(std::memory_order_relaxed);
    d.BytesToAgent = s->counters->bytes->out.load(std::memory_order_relaxed);
    d.BytesFromAgent = s->counters->bytes->in.load(std::memory_order_relaxed);
    out.push_back(std::move(d));
  }
  return out;
}

std::size_t Service::Drop(const std::string& device_id) {
  std::vector<std::shared_ptr<DeviceSession>> doomed;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& s : state_->sessions) {
      if (s->info.DeviceID == device_id) doomed.push_back(s->session);
    }
  }
  // Outside the lock: closing ends Serve, which takes it to forget the session.
  for (const auto& session : doomed)
    (void)session->conn->Close();
  if (!doomed.empty()) logLine(fmt::format("{}: connection dropped on request", device_id));
  return doomed.size();
}

}  // namespace vonra::devstack::relay
