// The inside of the devstack relay's Service, private to this folder: the
// agent sessions it keeps and the state its parts share. service.cpp serves
// agents' streams (registration, heartbeats, reports) and opens streams to
// them; ssh_join.cpp joins an ssh command's dial to an agent.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "monitor/counters.h"
#include "relay/service.h"

namespace vonra::devstack::relay {

inline void logLine(std::string_view line) {
  // One write per line, so that lines of concurrent sessions stay whole.
  fmt::print("relay: {}\n", line);
  std::fflush(stdout);
}

// Closes the stream on every way out of its handler.
struct StreamCloser {
  transport::Stream& stream;
  ~StreamCloser() { (void)stream.Close(); }
};

// Streams the relay keeps open towards one agent connection at once. QUIC
// gives the relay credit for 100 streams and makes further opens wait; the
// same bound holds on the WebSocket, where nothing else would stop the relay
// from opening more than the agent serves (it resets those).
constexpr int kMaxStreamsToAgent = 100;

class StreamSlots {
 public:
  // Waits for a free slot until `ctx` ends.
  bool Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(cv_, lock, [&] { return in_use_ < kMaxStreamsToAgent; })) return false;
    ++in_use_;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      --in_use_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int in_use_ = 0;
};

// What went through the streams the relay opened to one agent session,
// counted as it passes (relaxed atomics, no lock); shown by `ctl status`.
struct SessionCounters {
  std::shared_ptr<monitor::ByteCounts> bytes = std::make_shared<monitor::ByteCounts>();
  std::atomic<std::int64_t> streams{0};
  std::atomic<std::int64_t> requests{0};  // the front door's HTTP requests
};

// One agent session as the service sees it. Guarded by State::mu.
struct AgentSession {
  std::shared_ptr<DeviceSession> session;
  std::shared_ptr<StreamSlots> slots = std::make_shared<StreamSlots>();
  std::shared_ptr<SessionCounters> counters = std::make_shared<SessionCounters>();
  OnlineDevice info;  // DeviceID and Transport from the start, the rest at registration
  std::string token;  // empty until registered
};

struct Service::State {
  explicit State(ServiceSettings s)
      : period_s(s.heartbeat_period_s),
        on_presence(std::move(s.on_presence)),
        device_org(std::move(s.device_org)) {}

  void serveAgentStream(const std::shared_ptr<AgentSession>& agent,
                        const std::shared_ptr<transport::Stream>& stream);
  void registerDevice(AgentSession& agent, transport::Stream& stream, const std::string& payload);
  void heartbeat(AgentSession& agent, transport::Stream& stream, const std::string& payload);
  void serviceReport(AgentSession& agent, transport::Stream& stream, const std::string& payload);
  void forget(const std::shared_ptr<AgentSession>& agent);
  void serveSSHDial(const std::string& dialler, const std::shared_ptr<transport::Stream>& stream);
  // Why `dialler` may not reach `target`, or empty when it may.
  std::string dialRefusal(const std::string& dialler, const std::string& target) const;
  // Opens a stream to the device's newest registered session, counted in
  // its SessionCounters (`request`: one of the front door's requests).
  Result<std::shared_ptr<transport::Stream>> openToAgent(const std::string& device_id,
                                                         const Context& ctx, bool bounded = true,
                                                         bool request = false) const;

  // Registered live sessions of the device; under mu.
  std::size_t registeredLocked(const std::string& device_id) const {
    return std::count_if(sessions.begin(), sessions.end(), [&](const auto& s) {
      return s->info.DeviceID == device_id && !s->token.empty();
    });
  }

  mutable std::mutex mu;
  int64_t period_s;
  HeartbeatMode mode = HeartbeatMode::kOK;
  std::string hint;
  std::vector<std::shared_ptr<AgentSession>> sessions;  // oldest first
  // Called under mu, so that presence changes arrive in their true order.
  const std::function<void(const std::string&, bool)> on_presence;
  const std::function<std::optional<std::string>(const std::string&)> device_org;
};

}  // namespace vonra::devstack::relay
