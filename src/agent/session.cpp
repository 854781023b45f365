#include "agent/session.h"

#include "base/build_settings.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/machine.h"
#include "wire/messages.h"

namespace vonra::agent {
namespace {

// Closes the stream on every way out of an exchange.
class StreamCloser {
 public:
  explicit StreamCloser(transport::Stream& stream) : stream_(stream) {}
  ~StreamCloser() { (void)stream_.Close(); }
  StreamCloser(const StreamCloser&) = delete;
  StreamCloser& operator=(const StreamCloser&) = delete;

 private:
  transport::Stream& stream_;
};

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<Registration> registerDevice(const Context& ctx, transport::DeviceConn& conn,
                                    const config::Config& cfg, std::string_view host_name) {
  auto stream = conn.OpenStreamSync(ctx);
  if (!stream) return Fail(stream.error());
  StreamCloser closer(**stream);

  const wire::RegisterPayload payload{.AgentVersion = std::string(build::kVersion),
                                      .Arch = std::string(platform::kArch),
                                      .DeviceID = cfg.DeviceID,
                                      .Hostname = std::string(host_name),
                                      .OS = std::string(platform::kOS),
                                      .RelayRegion = std::string(wire::kRelayRegion)};
  if (auto r = wire::WriteEnvelope(**stream, wire::kTypeRegister, payload); !r)
    return Fail(r.error());

  wire::RegisterResponse reply;
  if (auto r = wire::ReadMsg(**stream, reply); !r) return Fail(r.error());
  Registration reg{reply.SessionToken, reply.HeartbeatInterval};
  if (reg.interval_s <= 0) reg.interval_s = kDefaultHeartbeatS;
  // A period past what a duration can hold would overflow the timer; a
  // relay asking for centuries gets the longest period that still works.
  constexpr int64_t kMaxIntervalS = 9'223'372'036;
  if (reg.interval_s > kMaxIntervalS) reg.interval_s = kMaxIntervalS;
  return reg;
}

Result<void> sendHeartbeat(transport::DeviceConn& conn, std::string_view device_id,
                           std::string_view session_token) {
  auto stream = conn.OpenStreamSync(Context::Background());
  if (!stream) return Fail(stream.error());
  StreamCloser closer(**stream);

  const wire::HeartbeatPayload payload{.DeviceID = std::string(device_id),
                                       .SessionToken = std::string(session_token),
                                       .TimestampMs = unixMillis()};
  if (auto r = wire::WriteEnvelope(**stream, wire::kTypeHeartbeat, payload); !r)
    return Fail(r.error());

  wire::HeartbeatResponse reply;
  if (auto r = wire::ReadMsg(**stream, reply); !r) return Fail(r.error());
  if (!reply.OK) {
    // The hint is the relay's text: quoted when it holds anything that could
    // start a line of its own where the error is logged.
    return Fail(Errorf("relay rejected heartbeat \u2014 reconnect hint: {}",
                       QuoteUnprintable(reply.ReconnectHint)));
  }
  // The relay no longer accepts this version: the agent stops, without a
  // reconnect that could only be refused again.
  if (reply.ForceUpgrade) return Fail(Error(kForcedUpgrade));
  if (reply.UpdateAvailable) {
    Logf("[upgrade] new agent version available \u2014 run: curl {} | sh",
         build::kInstallScriptURL);
  }
  return Ok();
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point taken) {
  // Ticks fall due at start + k·period. The one held back is the first that
  // falls due after the last was taken.
  const auto elapsed = taken - start;
  const auto ticks_passed = elapsed < elapsed.zero() ? 0 : elapsed / period;
  return start + (ticks_passed + 1) * period;
}

Error heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id,
                    std::string_view session_token, std::chrono::steady_clock::duration interval) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point due = start + interval;
  Logf("heartbeat every {}", FormatDuration(interval));
  for (;;) {
    const Clock::duration wait = due - Clock::now();
    if (conn.Done().WaitFor(wait > wait.zero() ? wait : Clock::duration::zero())) {
      return Error("connection closed");
    }
    if (Clock::now() < due) continue;
    due = nextTick(start, interval, Clock::now());
    if (auto r = sendHeartbeat(conn, device_id, session_token); !r) {
      return Wrap("heartbeat", r.error());
    }
    Logf("heartbeat ok  device={}", device_id);
  }
}

std::string ForcedUpgradeNotice() {
  return fmt::format(
      "\nFATAL: agent {} is below the minimum required version.\nRun: curl {} | sh\n\n",
      build::kVersion, build::kInstallScriptURL);
}

}  // namespace vonra::agent
