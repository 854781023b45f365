#include "sshclient/ssh.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/file.h"
#include "config/config.h"
#include "config/last_transport.h"
#include "keystore/tls.h"
#include "process/process.h"
#include "sshclient/client_args.h"
#include "sshclient/first_byte_writer.h"
#include "sshclient/local_bridge.h"
#include "sshclient/resolve.h"
#include "sshclient/tunnel_error.h"
#include "transport/probe.h"
#include "transport/tcp.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace vonra::sshclient {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the bridge task its turn at the listener before ssh dials it.
constexpr auto kBridgeStartPause = std::chrono::milliseconds(50);

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Standard output as the ssh client's output sink.
Result<std::size_t> writeStdout(std::string_view p) {
  Outf("{}", p);
  return p.size();
}

// Closes the relay connection and the local listener on every way out of
// the session; the stream and the bridge's tasks end with them.
struct SessionCloser {
  std::shared_ptr<transport::DeviceConn> conn;
  std::shared_ptr<transport::TCPListener> listener;
  ~SessionCloser() {
    if (listener) listener->Close();
    if (conn) (void)conn->Close();
  }
};

}  // namespace

Result<void> Run(const Options& options) {
  // Every time of the metrics line counts from here: the configuration and
  // the device lookup are part of what the user waits for.
  const Clock::time_point start = Clock::now();

  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto dir = config::Dir();
  if (!dir) return Fail(dir.error());
  auto identity = keystore::LoadTLS(cfg->DeviceID, options.keystore);
  if (!identity) return Fail(identity.error());

  auto device_id = resolveDevice(*cfg, options.device, options.auth_token);
  if (!device_id) return Fail(device_id.error());
  Outf("Connecting to {} ({}) via {} ...\n", options.device, device_id->substr(0, 8),
       cfg->RelayURL);

  const transport::ProbeOptions probe{
      .relay_address = cfg->RelayURL,
      .wss_url = wire::relayAddrToWSSSSHURL(cfg->RelayURL, options.wss_url),
      .wss_proxy = options.proxy,
      .protocol = std::string(wire::kSSHProtocol),
      .quic_tls = {.chain_der = identity->chain_der,
                   .key_der = identity->key_der,
                   .roots_der = identity->roots_der,
                   .alpn = {}},
      .wss_tls = transport::wss::TLSClientConfig::FromIdentity(*identity),
      .quic_settings = transport::DefaultSettings(),
      .quic_dial_limit = options.quic_dial_limit,
      .quic_grace = transport::kQUICGrace,
      // What connected last time decides whether the WebSocket starts at
      // once; a file that cannot be written costs only the QUIC wait.
      .memory = {.recall = [relay = cfg->RelayURL] { return config::LastTransport(relay); },
                 .remember =
                     [relay = cfg->RelayURL](std::string_view transport) {
                       (void)config::RememberTransport(relay, transport);
                     }},
      .ctx = Context::Background()};
  auto dialed = transport::probeSSHConnect(probe);
  if (!dialed) return Fail(Wrap("dial relay", dialed.error()));
  SessionCloser closer{.conn = dialed->conn, .listener = nullptr};

  auto stream = dialed->conn->OpenStreamSync(Context::Background());
  if (!stream) return Fail(Wrap("open stream", stream.error()));
  if (auto r = wire::WriteEnvelope(**stream, wire::kTypeSSHDial,
                                   wire::SSHDialPayload{.DeviceID = *device_id});
      !r) {
    return Fail(Wrap("ssh_dial", r.error()));
  }
  wire::SSHDialAck ack;
  if (auto r = wire::ReadMsg(**stream, ack); !r) return Fail(Wrap("read ack", r.error()));
  if (!ack.OK) return Fail(sshTunnelError(options.device, ack.Error));
  const int64_t tunnel_ms = millisSince(start);

  auto listening = transport::TCPListener::Listen(0);
  if (!listening) return Fail(Wrap("local listener", listening.error()));
  closer.listener = std::move(*listening);
  if (auto r = startLocalBridge(closer.listener, *stream); !r) {
    return Fail(Wrap("local bridge", r.error()));
  }
  std::this_thread::sleep_for(kBridgeStartPause);

  auto ssh = process::LookPath("ssh");
  if (!ssh) return Fail(Error("ssh not found in PATH"));
  // ssh would create the file with its own umask; like everything else in
  // the folder it is the user's alone.
  const auto known_hosts = *dir / "known_hosts";
  if (auto r = EnsureOwnerOnlyFile(known_hosts); !r) return Fail(Wrap("known hosts", r.error()));
  process::Command client{.name = *ssh,
                          .args = sshClientArgs({.port = closer.listener->Port(),
                                                 .identity = options.identity,
                                                 .user = options.user,
                                                 .known_hosts = known_hosts,
                                                 .host_key_alias = *device_id,
                                                 .remote_command = options.remote_command}),
                          .env = {},
                          .dir = {}};

  std::once_flag first_output;
  int64_t ttfs_ms = 0;
  auto noteFirstOutput = [&] {
    std::call_once(first_output, [&] { ttfs_ms = millisSince(start); });
  };
  const FirstByteWriter out{.w = writeStdout, .onFirst = noteFirstOutput};
  // Runs until the client has exited and its output has been passed on; a
  // client that cannot be started returns at once with why.
  Result<void> ran = process::RunAttached(
      client, Context::Background(), [&out](std::string_view chunk) { (void)out.Write(chunk); });
  noteFirstOutput();  // a client that printed nothing: the time until its end

  Errf("ttfs_tunnel_ms={} ttfs_ms={} device={} transport={}\n", tunnel_ms, ttfs_ms, options.device,
       dialed->transport);
  return ran;
}

}  // namespace vonra::sshclient
