// The checks of `vonra doctor` one by one, and the judgements they make,
// private to this folder and its tests. Run (doctor.h) puts them in order.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "doctor/doctor.h"
#include "http/http.h"
#include "keystore/tls.h"

namespace vonra::doctor {

// Runs `check` and sets the result's duration to the time it took.
CheckResult timed(const std::function<CheckResult()>& check);

// A result of `status` with `detail` and `remedy`.
CheckResult result(std::string name, Status status, std::string detail, std::string remedy = {});

// --- this machine's enrollment ---

// config.json of the per-user folder, read without making the folder.
CheckResult checkConfiguration(std::optional<config::Config>& cfg);

// The credentials of the store `options` select, read and opened (the
// data protection key) without moving anything into the store.
CheckResult checkCredentials(const config::Config& cfg, const keystore::StoreOptions& options,
                             std::optional<keystore::TLSIdentity>& identity);

// How a certificate's validity stands against the clock.
struct Validity {
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};
[[nodiscard]] Result<Validity> certificateValidity(std::string_view der);
// The judgement: not yet valid or expired fails, under 14 days left warns.
CheckResult judgeCertificate(const Validity& validity, std::time_t now);

// --- the control plane ---

// What the control plane answered to the version request.
struct ControlPlaneAnswer {
  std::optional<std::time_t> date;  // its Date field
  // The local clock half-way through the exchange, to set against `date`.
  std::time_t local_mid = 0;
  std::string min_version;
  std::string latest_version;
  bool version_reply = false;  // the body was a version reply
};

CheckResult checkControlPlane(const config::Config& cfg, std::optional<ControlPlaneAnswer>& answer);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the form servers send) as
// seconds since 1970; nullopt for anything else.
std::optional<std::time_t> parseHTTPDate(std::string_view text);

// The clock's offset from the control plane's, in whole seconds (positive:
// this machine is ahead): within 30 s is fine, beyond 5 minutes fails.
CheckResult judgeClock(std::int64_t offset_s);

// This version against the control plane's minimum and latest.
CheckResult judgeVersion(std::string_view running, const ControlPlaneAnswer& answer);

// --- the relay ---

CheckResult checkProxy(const config::Config& cfg, const Options& options);

// One handshake each, with the device's identity, then closed.
CheckResult checkQUIC(const config::Config& cfg, const keystore::TLSIdentity& identity,
                      const Options& options);
CheckResult checkWSS(const config::Config& cfg, const keystore::TLSIdentity& identity,
                     const Options& options);
// With both outcomes known: QUIC failing beside a working WebSocket only
// warns (the agent falls back), and the other way round too.
void settleRelay(CheckResult& quic, CheckResult& wss, std::string_view relay_address);

// --- this machine's services ---

// A line for the services found and not found, then one for each found.
std::vector<CheckResult> checkServices(const services::ScanOptions& scan);

// Whether an answer that came in pieces streamed: its first line arrived
// before the last piece (more than kStreamedGap earlier), not all at once.
inline constexpr std::chrono::milliseconds kStreamedGap{10};

// A banner at the SSH bridge's address within 5 s.
CheckResult checkSSH(const std::string& address);

// --- the background agent ---

std::vector<CheckResult> checkBackgroundAgent();

// The last line of a log that tells of a failure, and whether the agent
// came online after it; nullopt when there is none.
struct LogError {
  std::string line;
  bool online_since = false;
};
std::optional<LogError> lastLogError(std::string_view log);

}  // namespace vonra::doctor
