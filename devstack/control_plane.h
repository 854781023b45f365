// The devstack's control plane: enrollment of devices with an enrollment
// token, the published agent versions, and an organisation's device list —
// the answers the hosted control plane gives, from the state folder.
// Independent of the transport: HttpsServer carries its requests.
#pragma once

#include <chrono>
#include <string>

#include "https_server.h"
#include "state.h"

namespace vonra::devstack {

struct ControlPlaneSettings {
  std::string latest_version;  // "/v1/agent/version" "latestVersion"
  std::string min_version;     // "/v1/agent/version" "minVersion"; empty: any
  std::chrono::hours cert_validity{24 * 365};
};

class ControlPlane {
 public:
  ControlPlane(State& state, ControlPlaneSettings settings)
      : state_(state), settings_(std::move(settings)) {}

  HttpResponse Handle(const HttpRequest& request);

 private:
  HttpResponse enroll(const HttpRequest& request);
  HttpResponse version(const HttpRequest& request);
  HttpResponse devices(const HttpRequest& request);

  State& state_;
  ControlPlaneSettings settings_;
};

}  // namespace vonra::devstack
