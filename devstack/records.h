// The JSON forms of what the devstack's control plane answers and reads, and
// of the files in its state folder, written and read with base/json.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace vonra::devstack {

struct ErrorAnswer {
  std::string Error;
  static constexpr auto JsonFields() {
    return json::Record<ErrorAnswer>("devstack.ErrorAnswer",
                                     json::Field("error", &ErrorAnswer::Error));
  }
};

// POST /v1/devices/enroll: what the agent tells about itself ...
struct EnrollRequest {
  std::string Name;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string AgentVersion;
  std::string OrganizationID;
  static constexpr auto JsonFields() {
    return json::Record<EnrollRequest>(
        "devstack.EnrollRequest", json::Field("name", &EnrollRequest::Name),
        json::Field("hostname", &EnrollRequest::Hostname), json::Field("os", &EnrollRequest::OS),
        json::Field("arch", &EnrollRequest::Arch),
        json::Field("agentVersion", &EnrollRequest::AgentVersion),
        json::Field("organizationId", &EnrollRequest::OrganizationID));
  }
};

// ... and what it gets back.
struct EnrollAnswer {
  std::string DeviceID;
  std::string OrganizationID;
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
  std::string RelayCertPEM;
  std::string ExpiresAt;
  static constexpr auto JsonFields() {
    return json::Record<EnrollAnswer>(
        "devstack.EnrollAnswer", json::Field("deviceId", &EnrollAnswer::DeviceID),
        json::Field("organizationId", &EnrollAnswer::OrganizationID),
        json::Field("certPem", &EnrollAnswer::CertPEM),
        json::Field("keyPem", &EnrollAnswer::KeyPEM), json::Field("caPem", &EnrollAnswer::CAPEM),
        json::Field("relayCertPem", &EnrollAnswer::RelayCertPEM, json::kOmitEmpty),
        json::Field("expiresAt", &EnrollAnswer::ExpiresAt));
  }
};

// GET /v1/agent/version
struct VersionAnswer {
  std::string LatestVersion;
  std::string MinVersion;
  static constexpr auto JsonFields() {
    return json::Record<VersionAnswer>("devstack.VersionAnswer",
                                       json::Field("latestVersion", &VersionAnswer::LatestVersion),
                                       json::Field("minVersion", &VersionAnswer::MinVersion));
  }
};

// GET /v1/devices?orgId=
struct DeviceEntry {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Status;
  static constexpr auto JsonFields() {
    return json::Record<DeviceEntry>("devstack.DeviceEntry", json::Field("id", &DeviceEntry::ID),
                                     json::Field("name", &DeviceEntry::Name),
                                     json::Field("slug", &DeviceEntry::Slug),
                                     json::Field("status", &DeviceEntry::Status));
  }
};
struct DeviceList {
  std::vector<DeviceEntry> Devices;
  static constexpr auto JsonFields() {
    return json::Record<DeviceList>("devstack.DeviceList",
                                    json::Field("devices", &DeviceList::Devices));
  }
};

// tokens.json: each token as its SHA-256.
struct StoredToken {
  std::string SHA256;
  std::string OrgID;
  std::string CreatedAt;
  static constexpr auto JsonFields() {
    return json::Record<StoredToken>("devstack.StoredToken",
                                     json::Field("sha256", &StoredToken::SHA256),
                                     json::Field("orgId", &StoredToken::OrgID),
                                     json::Field("createdAt", &StoredToken::CreatedAt));
  }
};
struct TokenFile {
  std::vector<StoredToken> Tokens;
  static constexpr auto JsonFields() {
    return json::Record<TokenFile>("devstack.TokenFile", json::Field("tokens", &TokenFile::Tokens));
  }
};

// ports.json: where a running devstack listens.
struct Endpoint {
  std::string Address;
  std::string URL;  // empty for the relay's QUIC address, which is no URL
  static constexpr auto JsonFields() {
    return json::Record<Endpoint>("devstack.Endpoint", json::Field("address", &Endpoint::Address),
                                  json::Field("url", &Endpoint::URL, json::kOmitEmpty));
  }
};
struct PortsFile {
  Endpoint ControlPlane;
  Endpoint Relay;      // QUIC: what `vonra login --relay` takes
  Endpoint WSS;        // the agent's WebSocket URL (VONRA_RELAY_WSS_URL)
  Endpoint Admin;      // the relay's controls
  Endpoint FrontDoor;  // remote users' HTTP requests to devices
  static constexpr auto JsonFields() {
    return json::Record<PortsFile>(
        "devstack.PortsFile", json::Field("controlPlane", &PortsFile::ControlPlane),
        json::Field("relay", &PortsFile::Relay), json::Field("wss", &PortsFile::WSS),
        json::Field("admin", &PortsFile::Admin), json::Field("frontDoor", &PortsFile::FrontDoor));
  }
};

}  // namespace vonra::devstack
