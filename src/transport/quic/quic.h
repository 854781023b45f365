// QUIC transport to the relay: the client dial the agent and the ssh command
// use, the server side the devstack relay and the tests use, and WrapQUIC,
// which turns a connection into the DeviceConn the code above works with.
//
//   TLSClientConfig tls{.chain_der = id.chain_der, .key_der = id.key_der,
//                       .roots_der = id.roots_der, .alpn = {"vonra/1"}};
//   auto conn = DialQUIC(ctx.WithTimeout(3s), relay_addr, tls, AgentSettings());
//   if (!conn) return Fail(conn.error());
//   std::shared_ptr<DeviceConn> dc = WrapQUIC(*conn);
//
// QUIC version 1 over UDP, TLS 1.3 (GnuTLS) with mutual certificates and
// ALPN. Each client connection runs one event-loop thread of its own that
// owns the UDP socket and the protocol state; a listener runs one such
// thread for all the connections it serves. Callers only ever block on
// their own streams: writes wait while the peer's window is spent, and the
// receive windows grow back as the application reads, so neither side
// buffers without bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "transport/device_conn.h"
#include "transport/stream.h"

namespace vonra::transport {

// Every operation on a connection that has ended fails with an error of this
// kind; its message says why ("timeout: no recent network activity",
// "Application error 0x0 (remote)", …).
inline const ErrorKind kQUICClosed{"quic: connection closed"};
// A stream that the peer (or we, by dropping it unfinished) reset.
inline const ErrorKind kQUICStreamReset{"quic: stream reset"};

struct QUICSettings {
  // The connection ends after this long without a packet from the peer (or
  // the peer's shorter value, which the handshake settles on).
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(30);
  // A packet that the peer must acknowledge after this long without other
  // traffic, so that an idle connection stays up; none when unset.
  std::optional<std::chrono::nanoseconds> keep_alive;
  // The handshake must complete within this time.
  std::chrono::nanoseconds handshake_idle_timeout = std::chrono::seconds(5);
  // How many streams the peer may have open towards us at once.
  std::uint64_t max_incoming_bidi_streams = 100;
  std::uint64_t max_incoming_uni_streams = 100;
};

// The transport's defaults: 30 s idle time-out, no keep-alive (the ssh
// command's settings).
QUICSettings DefaultSettings();
// The agent's settings: 15 s idle time-out, a keep-alive every 5 s.
QUICSettings AgentSettings();

// What the client presents and trusts. The certificate chain (leaf first)
// and key are the device's; the roots are the only ones the server's
// certificate may chain to. The server's certificate must also name the host
// of the dialled address (a DNS name, or the IP address of an IP literal).
struct TLSClientConfig {
  std::vector<std::string> chain_der;
  std::string key_der;  // PKCS #8 DER
  std::vector<std::string> roots_der;
  std::vector<std::string> alpn;  // offered in this order
};

// What the server presents and whom it admits: clients must show a
// certificate that chains to client_roots_der, and offer one of alpn.
struct TLSServerConfig {
  std::vector<std::string> chain_der;
  std::string key_der;
  std::vector<std::string> client_roots_der;
  std::vector<std::string> alpn;  // in the server's order of preference
};

namespace quic {
class QUICConnectionCore;
}

// One QUIC connection, client or server side. Thread-safe: any number of
// tasks may open, accept and use streams at once.
class QUICConnection {
 public:
  explicit QUICConnection(std::shared_ptr<quic::QUICConnectionCore> core);
  ~QUICConnection();  // closes the connection
  QUICConnection(const QUICConnection&) = delete;
  QUICConnection& operator=(const QUICConnection&) = delete;

  // Opens a bidirectional stream, waiting while the peer's stream limit is
  // spent, until ctx ends.
  [[nodiscard]] Result<std::shared_ptr<Stream>> OpenStreamSync(const Context& ctx);
  // Waits for the next bidirectional stream the peer opens, until ctx ends.
  [[nodiscard]] Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx);
  // Closes the connection with an application error code and reason; every
  // pending and later operation fails. Closing an ended connection does
  // nothing.
  void CloseWithError(std::uint64_t code, std::string_view reason);
  // Fires once the connection has ended: local close, peer close, idle
  // time-out.
  Signal& Done();
  // Why it ended (kQUICClosed), once Done has fired.
  std::optional<Error> CloseReason() const;

  // The application protocol agreed in the handshake.
  std::string ALPN() const;
  // The common name of the peer's certificate (the server learns which
  // device connected).
  std::string PeerCommonName() const;
  // The peer's address as "host:port".
  std::string RemoteAddress() const;

 private:
  std::shared_ptr<quic::QUICConnectionCore> core_;
};

// Resolves `address` ("host:port", IPv4 or IPv6), connects and completes the
// handshake, within ctx (its deadline bounds the whole dial). Fails with
// "quic dial <address>: <why>".
[[nodiscard]] Result<std::shared_ptr<QUICConnection>> DialQUIC(const Context& ctx,
                                                               std::string_view address,
                                                               const TLSClientConfig& tls,
                                                               const QUICSettings& settings);

// A QUIC server on one UDP socket, serving any number of connections.
class QUICListener {
 public:
  // Binds "host:port" (port 0 picks a free one).
  [[nodiscard]] static Result<std::unique_ptr<QUICListener>> Listen(std::string_view address,
                                                                    const TLSServerConfig& tls,
                                                                    const QUICSettings& settings);
  ~QUICListener();  // closes the listener and every connection it serves

  // The next connection whose handshake has completed (client certificate
  // verified, ALPN agreed), until ctx ends or the listener closes.
  [[nodiscard]] Result<std::shared_ptr<QUICConnection>> Accept(const Context& ctx);
  // The bound address as "host:port".
  std::string Address() const;
  // While silent, every incoming datagram is dropped unanswered: to clients
  // the endpoint looks like a network that drops UDP.
  void SetSilent(bool silent);
  // Stops serving: pending Accepts fail and every connection ends.
  void Close();

  class Impl;

 private:
  explicit QUICListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The DeviceConn over a QUIC connection. Close ends it with application
// error 0 and an empty reason.
std::shared_ptr<DeviceConn> WrapQUIC(std::shared_ptr<QUICConnection> conn);

}  // namespace vonra::transport
