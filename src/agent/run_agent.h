// The agent: one per user session, it keeps this machine connected to the
// relay until it is told to stop, reconnecting a few seconds after every
// failure. `vonra up` runs it in the foreground, vonrad in the background;
// each fills AgentOptions from its own settings and the environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/session.h"
#include "base/context.h"
#include "base/proxy.h"
#include "base/result.h"
#include "config/config.h"
#include "keystore/keystore.h"
#include "services/scanner.h"
#include "status/status.h"
#include "transport/probe.h"

namespace vonra::agent {

// The product's own limits, which AgentOptions starts from.
inline constexpr std::chrono::milliseconds kQUICDialLimit{3000};
inline constexpr std::chrono::milliseconds kReconnectPause{5000};

struct AgentOptions {
  // The log file; empty: the console.
  std::filesystem::path log_path;
  // JOURNAL_STREAM: under systemd, the log's lines also go to the journal.
  std::string journal_stream;
  // RunAgent returns once this ends, closing its connection.
  Context ctx = Context::Background();
  // How long QUIC may take before the WebSocket is tried.
  std::chrono::milliseconds quic_dial_limit = kQUICDialLimit;
  // The pause after a connection or an attempt fails; no growth, no jitter.
  std::chrono::milliseconds reconnect_pause = kReconnectPause;
  // The relay's WebSocket URL; empty: derived from the relay address.
  std::string wss_url;
  // The proxy variables the WebSocket dial honours.
  ProxyEnv proxy = {};
  // Where the device's credentials are kept.
  keystore::StoreOptions keystore;
  // The local services to look for beyond the known ones.
  services::ScanOptions scan;
  // The SSH server that SSH sessions are joined to (host:port); empty:
  // localhost:22.
  std::string ssh_address;
  // Where the agent tells what it is doing.
  status::Sink* status = &status::ProcessRecord();
  // Whether this user's status endpoint (`vonra status`) is served.
  bool serve_status = true;
  // A loopback address ("127.0.0.1:9464") to serve /metrics on over TCP for
  // scrapers; empty: none.
  std::string metrics_address;
};

// Runs the agent until `options.ctx` ends (then Ok). Fails when it cannot
// start — the log file cannot be used, another agent runs, this machine is
// not enrolled, its credentials are unusable, its version is below the
// control plane's minimum — and with kForcedUpgrade when the relay refuses
// this version later.
[[nodiscard]] Result<void> RunAgent(const AgentOptions& options);

// What one connection needs to know, built once per run.
struct ConnectionSettings {
  config::Config cfg;
  transport::ProbeOptions probe;  // relay address, WSS URL, protocol, TLS, limits, ctx
  std::string host_name;
  services::ScanOptions scan;  // for the service report and "service-scan"
  std::string ssh_address;     // for "ssh_request" streams; empty: localhost:22
  status::Sink* status = &status::ProcessRecord();
};

// One connection from dial to end: registers, then sends heartbeats, serves
// inbound streams and reports the local services until the first of them
// fails or `settings.probe.ctx` ends; closes the connection and returns that
// error (Ok when a restart was asked for or the context ended).
[[nodiscard]] Result<void> connectAndRun(const ConnectionSettings& settings);

}  // namespace vonra::agent
