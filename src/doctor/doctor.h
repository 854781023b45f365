// `vonra doctor`: each link of the chain from this machine to a remote user
// checked in order — the enrollment and its credentials, the control plane
// (reachable, its clock, this version accepted), the relay over QUIC and
// over the WebSocket apart, the proxy in effect, the local AI services, the
// SSH server, the background agent — each with what was found, how long it
// took and, where it is broken, one thing to do about it.
//
// Nothing here changes anything: no enrollment, no file written or folder
// made, no credentials moved into the store, no registration touched. The
// relay sees a connection that completes its handshake and is closed; a
// local service sees the requests of the agent's own scan and, for the
// streaming check, at most one short answer from a model it has loaded.
//
//   auto results = doctor::Run(options);
//   Outf("{}", doctor::FormatText(results, OutShowsUnicode()));
//   return doctor::Passed(results) ? 0 : 1;
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/proxy.h"
#include "json/json.h"
#include "keystore/keystore.h"
#include "services/scanner.h"

namespace vonra::doctor {

enum class Status {
  kOK,       // works
  kFail,     // broken, and needed: the exit status says so
  kWarn,     // works, or is not needed, but worth a look
  kSkipped,  // not checked; the detail says why
};

// The word a check's status is written as in JSON: "ok", "fail", "warn",
// "skipped".
std::string_view StatusWord(Status status);

struct CheckResult {
  std::string name;  // "configuration", "relay (QUIC)", "service ollama" …
  Status status = Status::kOK;
  std::string detail;  // what was found
  std::chrono::milliseconds duration{0};
  std::string remedy;  // one thing to do about a failure or warning; may be empty
};

struct Options {
  // Where the credentials are kept (VONRA_KEYSTORE).
  keystore::StoreOptions keystore;
  // The relay's WebSocket URL; empty: derived from the relay address.
  std::string wss_url;
  // The proxy variables, as the WebSocket dial and the HTTP client see them.
  ProxyEnv proxy;
  // How long the QUIC handshake may take, as for the agent.
  std::chrono::milliseconds quic_dial_limit{3000};
  // The services the agent looks for beyond the known ones.
  services::ScanOptions scan;
  // The SSH server the agent bridges to; empty: localhost:22.
  std::string ssh_address;
  Context ctx = Context::Background();
};

// Runs every check in order. A check whose link depends on one that failed
// is skipped with the reason (no credentials: no relay checks).
std::vector<CheckResult> Run(const Options& options);

// True when no check failed (warnings and skipped checks allowed).
bool Passed(const std::vector<CheckResult>& results);

// One line a check, "✓ name — detail (12 ms)", with the remedy indented on
// the next; `unicode` false writes ASCII only ("[ok]", "-"), for consoles
// that cannot show the marks. Ends with a line that sums up.
std::string FormatText(const std::vector<CheckResult>& results, bool unicode);

// {"ok":…,"checks":[{"name","status","detail","durationMs","remedy"},…]}
std::string FormatJSON(const std::vector<CheckResult>& results);

}  // namespace vonra::doctor
