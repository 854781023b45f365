// The JSON forms of the files in the devstack's state folder, written and
// read with json/. What its services answer and read is the system's
// own wire contract (wire/control_plane.h, wire/messages.h).
#pragma once

#include <string>
#include <vector>

#include "json/json.h"
#include "wire/control_plane.h"

namespace vonra::devstack {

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
  Endpoint Releases;   // the release site (its URL is a build's release base URL)
  static constexpr auto JsonFields() {
    return json::Record<PortsFile>(
        "devstack.PortsFile", json::Field("controlPlane", &PortsFile::ControlPlane),
        json::Field("relay", &PortsFile::Relay), json::Field("wss", &PortsFile::WSS),
        json::Field("admin", &PortsFile::Admin), json::Field("frontDoor", &PortsFile::FrontDoor),
        json::Field("releases", &PortsFile::Releases));
  }
};

}  // namespace vonra::devstack
