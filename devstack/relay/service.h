// The devstack relay's message handling, the same on both endpoints: for
// every agent session it serves the streams the agent opens — "register",
// "heartbeat" and "service_report", one framed request and one framed reply
// each — and keeps the list of devices that are online (a device is online
// while at least one of its registered sessions lives).
//
// It also carries the switches that development and tests turn: the
// heartbeat period handed out at registration, how heartbeats are answered
// (accepted, rejected with a hint, a forced upgrade, an update available),
// and dropping a device's connections.
//
//   Service relay({.heartbeat_period_s = 1,
//                  .on_presence = [&](const std::string& id, bool on) { state.SetOnline(id, on);
//                  }});
//   QUICEndpoint::Start({…, .on_session = [&](auto s) { relay.Serve(s, "quic"); }});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "json/json.h"
#include "relay/wss_endpoint.h"
#include "transport/stream.h"
#include "wire/messages.h"

namespace vonra::devstack::relay {

// How the relay answers a heartbeat with a valid session token.
enum class HeartbeatMode {
  kOK,               // {"ok":true}
  kReject,           // {"ok":false,"reconnectHint":<hint>}: the agent reconnects
  kForceUpgrade,     // {"ok":true,"forceUpgrade":true}: the agent exits
  kUpdateAvailable,  // {"ok":true,"updateAvailable":true}: the agent logs it
  kSilent,           // no answer: the stream is held open until the connection ends
};

// "ok", "reject", "force-upgrade", "update-available", "silent".
std::string_view HeartbeatModeName(HeartbeatMode mode);
std::optional<HeartbeatMode> ParseHeartbeatMode(std::string_view name);

// A registered agent session, as the controls show it.
struct OnlineDevice {
  std::string DeviceID;
  std::string Transport;  // "quic" or "wss"
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string AgentVersion;
  std::string RegisteredAt;  // RFC 3339, UTC
  int64_t Heartbeats = 0;    // accepted or answered since registration
  std::vector<wire::ReportedService> Services;
  // What went through the streams the relay opened to this session.
  int64_t Streams = 0;
  int64_t Requests = 0;  // the front door's HTTP requests among them
  int64_t BytesToAgent = 0;
  int64_t BytesFromAgent = 0;
  static constexpr auto JsonFields() {
    return json::Record<OnlineDevice>(
        "relay.OnlineDevice", json::Field("deviceId", &OnlineDevice::DeviceID),
        json::Field("transport", &OnlineDevice::Transport),
        json::Field("hostname", &OnlineDevice::Hostname), json::Field("os", &OnlineDevice::OS),
        json::Field("arch", &OnlineDevice::Arch),
        json::Field("agentVersion", &OnlineDevice::AgentVersion),
        json::Field("registeredAt", &OnlineDevice::RegisteredAt),
        json::Field("heartbeats", &OnlineDevice::Heartbeats),
        json::Field("services", &OnlineDevice::Services),
        json::Field("streams", &OnlineDevice::Streams),
        json::Field("requests", &OnlineDevice::Requests),
        json::Field("bytesToAgent", &OnlineDevice::BytesToAgent),
        json::Field("bytesFromAgent", &OnlineDevice::BytesFromAgent));
  }
};

struct ServiceSettings {
  int64_t heartbeat_period_s = 30;
  // Told when a device comes online (its first registered session) and when
  // its last registered session ends. Called in the order the changes
  // happen, never for two changes at once.
  std::function<void(const std::string& device_id, bool online)> on_presence;
  // The organisation of an enrolled device, or nullopt for a device nobody
  // enrolled. An ssh dial reaches only devices of the dialler's own
  // organisation; without this every dial is refused.
  std::function<std::optional<std::string>(const std::string& device_id)> device_org;
};

// The device has no registered agent session.
inline const ErrorKind kNotOnline{"device is not online \u2014 run vonra up on it"};

class Service {
 public:
  explicit Service(ServiceSettings settings);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves one session until its connection ends; call it on the session's
  // own thread. `transport` ("quic", "wss") is only shown. An agent session
  // ("vonra/1") registers and heartbeats; an ssh command's session
  // ("vonra/ssh") dials devices, each dial joined byte for byte with an
  // "ssh_request" stream to the target's agent.
  void Serve(const std::shared_ptr<DeviceSession>& session, std::string_view transport);

  // The period handed out to registrations from now on (0 or less makes
  // agents fall back to their default).
  void SetHeartbeatPeriod(int64_t seconds);
  int64_t HeartbeatPeriod() const;

  // How heartbeats are answered from now on; `hint` goes with kReject.
  void SetHeartbeatMode(HeartbeatMode mode, std::string hint = {});
  HeartbeatMode Mode() const;
  std::string ReconnectHint() const;

  // The registered sessions alive now, oldest first.
  std::vector<OnlineDevice> Online() const;

  // Opens a stream to the device's agent: on its newest registered session.
  // Fails with kNotOnline when it has none.
  // At most 100 such streams are open towards one connection at once (as
  // QUIC's stream credit allows); further opens wait for one to go.
  // `request`: one of the front door's HTTP requests, counted as such.
  [[nodiscard]] Result<std::shared_ptr<transport::Stream>> OpenToAgent(const std::string& device_id,
                                                                       const Context& ctx,
                                                                       bool request = false) const;
  // The same without that bound, for the controls that play a hostile relay.
  [[nodiscard]] Result<std::shared_ptr<transport::Stream>> OpenToAgentUnbounded(
      const std::string& device_id, const Context& ctx) const;

  // Closes every agent connection of the device, as a relay that drops it
  // would; returns how many there were.
  std::size_t Drop(const std::string& device_id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vonra::devstack::relay
