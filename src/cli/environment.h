// The programs' settings from the environment, read here and nowhere else:
// each function fills the options a component takes from the variables
// below, the product's defaults and what the command line gave. The
// components themselves read no variable (the platform layer alone asks the
// system for the user's folders and name).
//
//   VONRA_CONTROL_URL, VONRA_RELAY_URL, VONRA_ORG_ID
//                              defaults of `vonra login`'s --url, --relay
//                              and --org (set but empty counts as unset)
//   VONRA_AUTH_TOKEN           login's token when --token is not given; the
//                              bearer token of `vonra ssh`'s device lookup
//   VONRA_KEYSTORE             "file": the credentials as plain JSON
//   VONRA_KEYSTORE_KEEP_FILES  non-empty: an older version's loose PEM files
//                              stay once the credentials are stored
//   VONRA_RELAY_WSS_URL        the relay's WebSocket address (derived otherwise)
//   VONRA_QUIC_DIAL_LIMIT_MS   how long QUIC may take before WSS is tried (3000)
//   VONRA_RECONNECT_PAUSE_MS   the agent's pause after a failed connection (5000)
//   VONRA_SERVICES             "name:port,…": local services added or moved
//   VONRA_SSH_ADDR             the SSH server the agent bridges to (localhost:22)
//   VONRA_SSH_IDENTITY         the key file `vonra ssh` hands to ssh (-i)
//   INVOCATION_ID              set by systemd: vonrad runs as a service
//   https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY
//                              the proxy of the agent's and `vonra ssh`'s
//                              WebSocket dial (base/proxy.h: curl's rules)
//
// The two limits are for development and tests (a relay on loopback answers
// in milliseconds); nobody needs to set them otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/run_agent.h"
#include "base/context.h"
#include "base/result.h"
#include "cli/options.h"
#include "enroll/enroll.h"
#include "keystore/keystore.h"
#include "sshclient/ssh.h"

namespace vonra::cli {

// `fallback` when `variable` is unset or empty; its value as a whole number
// of milliseconds (0 to one day) otherwise. Anything else is an error that
// names the variable: "VONRA_RECONNECT_PAUSE_MS: \"5s\" is not a number of
// milliseconds".
[[nodiscard]] Result<std::chrono::milliseconds> millisFromEnv(const std::string& variable,
                                                              std::chrono::milliseconds fallback);

// The defaults of `vonra login`'s options, before the command line: the
// login variables, else the build's control plane and relay.
LoginOptions LoginDefaultsFromEnv();

// The credential store: VONRA_KEYSTORE and VONRA_KEYSTORE_KEEP_FILES.
keystore::StoreOptions KeystoreOptionsFromEnv();

// The enrollment as `vonra login` runs it: `options` as parsed, the token
// from VONRA_AUTH_TOKEN when --token gave none, and the credential store.
enroll::Options EnrollOptionsFromEnv(const LoginOptions& options);

// The agent's options as `vonra up` and vonrad run it: `log_file`, `ctx`, the
// agent's variables above and the credential store.
[[nodiscard]] Result<agent::AgentOptions> AgentOptionsFromEnv(const std::filesystem::path& log_file,
                                                              const Context& ctx);

// The session as `vonra ssh` runs it: `options` as parsed, the ssh
// command's variables above and the credential store.
[[nodiscard]] Result<sshclient::Options> SshOptionsFromEnv(const SshOptions& options);

// Whether a systemd service runs this process (INVOCATION_ID set and not
// empty).
bool UnderSystemdService();

}  // namespace vonra::cli
