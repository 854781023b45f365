// OpenSSL for the WebSocket transport, private to this folder: the client
// and server contexts made from the PEM settings of tls_config.h, and the
// checks of a session's peer. No OpenSSL header shows through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/wss/tls_config.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vonra::transport::wss::detail {

// Empties the thread's queue of OpenSSL's reasons when it goes out of scope:
// our messages are our own, and a reason left behind would mislead the next
// user on this thread.
struct ErrorQueueClearer {
  ~ErrorQueueClearer();
};

struct SSLContextFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SSLContextPtr = std::unique_ptr<ssl_ctx_st, SSLContextFree>;

// A client context: TLS 1.3 only, the client chain and key, the configured
// roots as the only trust anchors, peer verification on.
[[nodiscard]] Result<SSLContextPtr> newClientContext(const TLSClientConfig& config);

// A server context: TLS 1.3 only, the server chain and key, client
// certificates required and verified against the configured roots.
[[nodiscard]] Result<SSLContextPtr> newServerContext(const TLSServerConfig& config);

// Sets what the server's certificate must name: SNI and a DNS name check for a
// host name, an IP address check (and no SNI) for an address literal. Names
// are matched against the certificate's subjectAltName only, never its common
// name.
[[nodiscard]] Result<void> expectServerName(ssl_st* ssl, const std::string& host);

// Why the peer's certificate was refused ("certificate has expired"), or
// empty when it was not.
std::string verifyFailure(ssl_st* ssl);

// The common name of the verified peer certificate, or empty.
std::string peerCommonName(ssl_st* ssl);

}  // namespace vonra::transport::wss::detail
