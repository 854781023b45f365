// Enrollment: `vonra login` posts this machine's name and platform to the
// control plane with an enrollment token, and stores what comes back — the
// device's credentials in the credential store, its identifiers and addresses
// in the configuration file — which is all that `vonra up` needs.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "keystore/keystore.h"

namespace vonra::enroll {

// The options of `vonra login`, environment defaults already applied.
struct Options {
  std::string url;    // control-plane origin; the request goes to url + "/v1/devices/enroll"
  std::string relay;  // relay host:port, written to the configuration
  std::string org;    // organization ID; may be empty
  std::string name;   // device name; empty means the host name
  std::string token;  // enrollment token (--token, else VONRA_AUTH_TOKEN); required
  keystore::StoreOptions keystore;  // where the credentials go
};

// A control plane that does not answer cannot hold the command for ever;
// a minute is far more than enrollment takes.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// Enrolls this machine, printing its progress and result to standard output.
// The token is sent in the request's Authorization field only: it is never
// stored, logged or shown.
[[nodiscard]] Result<void> Login(const Options& options);

}  // namespace vonra::enroll
