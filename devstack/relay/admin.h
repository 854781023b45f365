// The devstack relay's controls, for development and tests: small HTTP
// requests, served on a loopback HTTPS port of their own (certificate from
// the devstack CA) and allowed only with the admin key that `serve` writes
// owner-only to the state folder ("admin.token"):
//
//   GET  /admin/status                          settings and registered sessions
//   POST /admin/heartbeat-period?s=N            period handed out at registration
//   POST /admin/heartbeat-mode?mode=M[&hint=H]  ok | reject | force-upgrade | update-available |
//                                               silent
//   POST /admin/drop?device=ID                  closes the device's connections
//   POST /admin/quic-silent?on=1|0              the QUIC endpoint drops every datagram
//   POST /admin/batch?device=ID                 body: a batch command's payload, sent to
//                                               the device's agent; answers its reply
//   POST /admin/idle-streams?device=ID&n=N      opens N streams to the device's agent at
//                                               once and writes nothing on them, as a
//                                               hostile relay would (for checking the
//                                               agent's bounds); n=0 closes them
//
// Every request carries "Authorization: Bearer <admin key>". Answers are
// JSON; a refused request gets {"error": "…"}.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"
#include "json/json.h"
#include "relay/quic_endpoint.h"
#include "relay/service.h"

namespace vonra::devstack::relay {

// GET /admin/status
struct AdminStatus {
  int64_t HeartbeatPeriodS = 0;
  std::string HeartbeatMode;
  std::string ReconnectHint;
  bool QUICSilent = false;
  std::vector<OnlineDevice> Devices;
  static constexpr auto JsonFields() {
    return json::Record<AdminStatus>(
        "relay.AdminStatus", json::Field("heartbeatPeriodS", &AdminStatus::HeartbeatPeriodS),
        json::Field("heartbeatMode", &AdminStatus::HeartbeatMode),
        json::Field("reconnectHint", &AdminStatus::ReconnectHint),
        json::Field("quicSilent", &AdminStatus::QUICSilent),
        json::Field("devices", &AdminStatus::Devices));
  }
};

class Admin {
 public:
  // `quic` may be null (no QUIC endpoint: quic-silent is refused).
  Admin(Service& service, QUICEndpoint* quic, std::string admin_key)
      : service_(service), quic_(quic), key_(std::move(admin_key)) {}

  HttpResponse Handle(const HttpRequest& request);

 private:
  HttpResponse route(const HttpRequest& request);
  AdminStatus status() const;
  HttpResponse batch(const HttpRequest& request);
  HttpResponse idleStreams(const HttpRequest& request);

  Service& service_;
  QUICEndpoint* quic_;
  const std::string key_;
  std::atomic<bool> quic_silent_{false};
  std::mutex idle_mu_;
  std::vector<std::shared_ptr<transport::Stream>> idle_;  // held for idle-streams
};

}  // namespace vonra::devstack::relay
