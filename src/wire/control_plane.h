// The control plane's HTTPS API as the agent and `vonra ssh` use it and the
// devstack serves it: the paths and the JSON of each request and answer, one
// definition for both sides. The names given to json::Record are the ones
// decoding errors show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace vonra::wire {

// POST: enrolls a device with an enrollment token (Authorization: Bearer).
inline constexpr std::string_view kEnrollPath = "/v1/devices/enroll";
// GET: the published and the minimum agent version.
inline constexpr std::string_view kVersionPath = "/v1/agent/version";
// GET ?orgId=: the devices of an organization.
inline constexpr std::string_view kDevicesPath = "/v1/devices";

// What a device tells about itself when it enrolls ...
struct EnrollRequest {
  std::string Name;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string AgentVersion;
  std::string RelayRegion;  // the agent never sets it, so never sends it
  std::string OrganizationID;

  static constexpr auto JsonFields() {
    return json::Record<EnrollRequest>(
        "cmd.enrollRequest", json::Field("name", &EnrollRequest::Name),
        json::Field("hostname", &EnrollRequest::Hostname, json::kOmitEmpty),
        json::Field("os", &EnrollRequest::OS), json::Field("arch", &EnrollRequest::Arch),
        json::Field("agentVersion", &EnrollRequest::AgentVersion),
        json::Field("relayRegion", &EnrollRequest::RelayRegion, json::kOmitEmpty),
        json::Field("organizationId", &EnrollRequest::OrganizationID, json::kOmitEmpty));
  }
};

// ... and what it gets back: its identity and the certificates of the
// relay connection.
struct EnrollResponse {
  std::string DeviceID;
  std::string OrganizationID;
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  std::string RelayCertPEM;  // left out when the control plane pins none
  std::string ExpiresAt;

  static constexpr auto JsonFields() {
    return json::Record<EnrollResponse>(
        "cmd.enrollResponse", json::Field("deviceId", &EnrollResponse::DeviceID),
        json::Field("organizationId", &EnrollResponse::OrganizationID),
        json::Field("certPem", &EnrollResponse::CertPEM),
        json::Field("keyPem", &EnrollResponse::KeyPEM),
        json::Field("caPem", &EnrollResponse::CAPEM),
        json::Field("relayCertPem", &EnrollResponse::RelayCertPEM, json::kOmitEmpty),
        json::Field("expiresAt", &EnrollResponse::ExpiresAt));
  }
};

// The answer of kVersionPath.
struct VersionReply {
  std::string LatestVersion;
  std::string MinVersion;

  static constexpr auto JsonFields() {
    return json::Record<VersionReply>("agent.VersionReply",
                                      json::Field("latestVersion", &VersionReply::LatestVersion),
                                      json::Field("minVersion", &VersionReply::MinVersion));
  }
};

// One entry of kDevicesPath's answer; other keys are ignored.
struct ListedDevice {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Status;  // "online" or "offline"

  static constexpr auto JsonFields() {
    return json::Record<ListedDevice>(
        "sshclient.ListedDevice", json::Field("id", &ListedDevice::ID),
        json::Field("name", &ListedDevice::Name), json::Field("slug", &ListedDevice::Slug),
        json::Field("status", &ListedDevice::Status));
  }
};

struct DeviceList {
  std::vector<ListedDevice> Devices;

  static constexpr auto JsonFields() {
    return json::Record<DeviceList>("sshclient.deviceList",
                                    json::Field("devices", &DeviceList::Devices));
  }
};

// A refused request's answer: {"error": "..."}.
struct ErrorAnswer {
  std::string Error;

  static constexpr auto JsonFields() {
    return json::Record<ErrorAnswer>("cmd.errorAnswer", json::Field("error", &ErrorAnswer::Error));
  }
};

}  // namespace vonra::wire
