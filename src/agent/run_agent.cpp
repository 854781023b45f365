#include "agent/run_agent.h"

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "agent/inbound.h"
#include "agent/log_file.h"
#include "agent/report.h"
#include "agent/session.h"
#include "agent/version_check.h"
#include "base/chan.h"
#include "base/console.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "config/last_transport.h"
#include "keystore/tls.h"
#include "monitor/counters.h"
#include "monitor/endpoint.h"
#include "platform/data_protection.h"
#include "platform/host.h"
#include "platform/instance_lock.h"
#include "transport/probe.h"
#include "wire/protocol.h"

namespace vonra::agent {
namespace {

// How long an "agent-restart" waits for its reply to reach the relay before
// the connection goes.
constexpr auto kRestartReplyGrace = std::chrono::seconds(2);

// Closing a connection discards stream data not yet sent (QUIC sends its
// close at once), so the restart reply, just written, could be lost. The
// relay ends its side of the command's stream once it has read the reply:
// wait for that, within kRestartReplyGrace. The reader left behind ends with
// the connection.
void awaitReplyRead(const std::shared_ptr<transport::Stream>& stream) {
  auto read = std::make_shared<Signal>();
  auto started = StartTask([stream, read] {
    std::array<char, 512> buf{};
    while (stream->Read(buf)) {
    }
    read->Fire();
  });
  if (started) (void)read->WaitFor(kRestartReplyGrace);
}

// The transport that last connected to this relay, kept in the per-user
// folder for the next connection (and the ssh command). A file that cannot
// be written costs only the QUIC wait next time.
transport::TransportMemory rememberedTransport(const std::string& relay_address) {
  return {.recall = [relay_address] { return config::LastTransport(relay_address); },
          .remember =
              [relay_address](std::string_view transport) {
                (void)config::RememberTransport(relay_address, transport);
              }};
}

}  // namespace

Result<void> connectAndRun(const ConnectionSettings& settings) {
  const config::Config& cfg = settings.cfg;
  auto dialed = transport::probeAndConnect(settings.probe, [&](std::string_view transport) {
    settings.status->SetTransport(transport);
  });
  if (!dialed) return Fail(dialed.error());
  // Shared with the connection's tasks, which are not joined: they end when
  // the connection, closed below on every way out, fails their streams.
  std::shared_ptr<transport::DeviceConn> conn = dialed->conn;
  struct Closer {
    transport::DeviceConn& conn;
    ~Closer() { (void)conn.Close(); }
  } closer{*conn};
  // Whoever stops the agent ends the connection, and with it every task.
  std::stop_callback on_stop(settings.probe.ctx.Token(), [conn] { (void)conn->Close(); });

  auto reg = registerDevice(settings.probe.ctx, *conn, cfg, settings.host_name);
  if (!reg) return Fail(Wrap("register", reg.error()));
  Outf("\u2713 Online  device={}  relay={}\n", cfg.DeviceID, settings.probe.relay_address);
  settings.status->SetConnected(cfg.DeviceID);
  monitor::ProcessCounters().Connected();

  // The service report runs once beside the rest; nothing waits for it.
  if (auto r = StartTask([conn, scan = settings.scan, status = settings.status] {
        reportServices(*conn, scan, *status);
      });
      !r) {
    Logf("[scanner] report: {}", r.error().Message());
  }

  // The first of the heartbeat task's and the inbound task's errors ends the
  // connection; so does an "agent-restart" command, without an error, so
  // that the run loop reconnects at once. Room for all three, so that no
  // task ever blocks on the queue.
  auto ends = std::make_shared<Chan<std::optional<Error>>>(3);
  auto restart = std::make_shared<Signal>();
  InboundHandlers handlers = AgentHandlers(restart, settings.scan, settings.ssh_address);
  handlers.batch_command = [batch = handlers.batch_command, restart, ends](
                               const std::shared_ptr<transport::Stream>& s,
                               std::string_view payload) {
    batch(s, payload);
    if (restart->Fired()) {
      awaitReplyRead(s);
      ends->TrySend(std::nullopt);
    }
  };
  auto heartbeats = StartTask([conn, ends, device = cfg.DeviceID, token = reg->session_token,
                               interval = std::chrono::seconds(reg->interval_s)] {
    ends->TrySend(heartbeatLoop(*conn, device, token, interval));
  });
  if (!heartbeats) return Fail(Wrap("heartbeat", heartbeats.error()));
  auto inbound =
      StartTask([conn, ends, handlers] { ends->TrySend(acceptInbound(*conn, handlers)); });
  if (!inbound) return Fail(Wrap("accept inbound", inbound.error()));

  std::optional<std::optional<Error>> first = ends->Recv();
  if (settings.probe.ctx.Done()) return Ok();  // stopped: whatever ended the tasks is no failure
  if (first && *first) return Fail(**first);
  return Ok();  // a restart was asked for
}

Result<void> RunAgent(const AgentOptions& options) {
  if (!options.log_path.empty()) {
    if (auto r = teeLogsTo(options.log_path, {.journal_stream = options.journal_stream}); !r)
      return r;
  }
  auto lock = platform::Acquire();
  if (!lock) {
    if (lock.error().Is(platform::kAlreadyRunning)) {
      return Fail(Error(
          "vonra is already running on this machine.\n\nCheck it with:  vonra service status"));
    }
    return Fail(lock.error());
  }
  // From here every early return releases the lock with `lock`.
  // The status endpoint comes after the lock: a second agent never touches
  // the first one's socket. An endpoint that cannot be made costs only
  // `vonra status`, never the connection.
  std::unique_ptr<monitor::Server> endpoint;
  if (options.serve_status) {
    auto address = monitor::EndpointAddress(/*create=*/true);
    auto served = address ? monitor::ServeLocal(*address, monitor::ProcessAnswer)
                          : Result<std::unique_ptr<monitor::Server>>(Fail(address.error()));
    if (served) {
      endpoint = std::move(*served);
    } else {
      Logf("[agent] status endpoint: {}", served.error().Message());
    }
  }
  std::unique_ptr<monitor::Server> metrics;
  if (!options.metrics_address.empty()) {
    if (auto served = monitor::ServeMetricsTCP(options.metrics_address, monitor::ProcessAnswer)) {
      metrics = std::move(*served);
      Logf("[agent] metrics on http://{}/metrics", options.metrics_address);
    } else {
      Logf("[agent] metrics: {}", served.error().Message());
    }
  }
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto identity = keystore::LoadTLS(cfg->DeviceID, options.keystore);
  // An agent started with the session, before the user has unlocked the
  // keyring that holds the credentials' key, waits for it instead of ending.
  for (bool told = false; !identity && identity.error().Is(platform::kKeyringLocked);) {
    if (!told) {
      Logf("credentials: {} \u2014 waiting for the keyring to be unlocked",
           identity.error().Message());
      told = true;
    }
    if (!options.ctx.Sleep(options.reconnect_pause)) return Ok();
    identity = keystore::LoadTLS(cfg->DeviceID, options.keystore);
  }
  if (!identity) return Fail(identity.error());

  ConnectionSettings settings{
      .cfg = *cfg,
      .probe = {.relay_address = cfg->RelayURL,
                .wss_url = wire::relayAddrToWSSURL(cfg->RelayURL, options.wss_url),
                .wss_proxy = options.proxy,
                .protocol = std::string(wire::kAgentProtocol),
                .quic_tls = {.chain_der = identity->chain_der,
                             .key_der = identity->key_der,
                             .roots_der = identity->roots_der,
                             .alpn = {}},
                .wss_tls = transport::wss::TLSClientConfig::FromIdentity(*identity),
                .quic_settings = transport::AgentSettings(),
                .quic_dial_limit = options.quic_dial_limit,
                .quic_grace = transport::kQUICGrace,
                .memory = rememberedTransport(cfg->RelayURL),
                .ctx = options.ctx},
      .host_name = platform::HostName().value_or(""),
      .scan = options.scan,
      .ssh_address = options.ssh_address,
      .status = options.status,
  };

  Outf("vonra up \u2014 connecting to {}\n", cfg->RelayURL);
  if (auto r = checkVersionAtStartup(*cfg); !r) return r;

  while (!options.ctx.Done()) {
    options.status->SetConnecting(cfg->RelayURL);
    auto r = connectAndRun(settings);
    if (r) continue;  // ended on request: reconnect at once
    if (r.error().Is(kForcedUpgrade)) return r;
    options.status->SetDisconnected(r.error().Message());
    monitor::ProcessCounters().Reconnecting(r.error().Message());
    Logf("connection lost: {} \u2014 reconnecting in {}", r.error().Message(),
         FormatDuration(options.reconnect_pause));
    if (!options.ctx.Sleep(options.reconnect_pause)) break;
  }
  return Ok();
}

}  // namespace vonra::agent
