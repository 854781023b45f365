// The programs' settings from the environment, read here and nowhere else:
// each function fills the options a component takes from its variables,
// the product's defaults and what the command line gave. The
// components themselves read no variable (the platform layer alone asks the
// system for the user's folders and name).
//
// The variables and what each means are listed once, for people, in
// cli/reference.h (kEnvironment), which the manual pages print. The two
// limits (VONRA_QUIC_DIAL_LIMIT_MS, VONRA_RECONNECT_PAUSE_MS) are for
// development and tests (a relay on loopback answers in milliseconds);
// nobody needs to set them otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/run_agent.h"
#include "base/context.h"
#include "base/result.h"
#include "cli/options.h"
#include "doctor/doctor.h"
#include "enroll/enroll.h"
#include "keystore/keystore.h"
#include "release/signature.h"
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

// What `vonra doctor` checks with: the agent's variables above and the
// credential store, as the agent would run now.
[[nodiscard]] Result<doctor::Options> DoctorOptionsFromEnv();

// The release keys the update trusts: the build's (build::kReleaseKeys).
// A test build (VONRA_TEST_RELEASE_KEYS_FROM_ENV) takes VONRA_TEST_RELEASE_KEYS
// instead when it is set; no other build reads that variable.
[[nodiscard]] Result<std::vector<release::PublicKey>> ReleaseKeysFromEnv();

// Whether a systemd service runs this process (INVOCATION_ID set and not
// empty).
bool UnderSystemdService();

// JOURNAL_STREAM: the stream systemd gave a service as its output, which the
// agent's log also goes to (agent::LogOptions::journal_stream).
std::string JournalStreamFromEnv();

}  // namespace vonra::cli
