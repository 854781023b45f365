// TLS settings of the WebSocket transport, as plain PEM text so that no TLS
// library shows through: the client side (the agent and the ssh command,
// built from the device's identity) and the accept side (the devstack's
// relay and tests). Both speak TLS 1.3 only and present a certificate; the
// peer's certificate must chain to the given roots and nothing else — the
// system's roots are never consulted.
#pragma once

#include <string>

#include "keystore/tls.h"

namespace vonra::transport::wss {

struct TLSClientConfig {
  std::string chain_pem;  // the device certificate chain, leaf first
  std::string key_pem;    // its private key
  std::string roots_pem;  // the only roots the relay's certificate may chain to

  static TLSClientConfig FromIdentity(const keystore::TLSIdentity& identity);
};

struct TLSServerConfig {
  std::string chain_pem;         // the server certificate chain, leaf first
  std::string key_pem;           // its private key
  std::string client_roots_pem;  // client certificates are required and must chain to these
};

}  // namespace vonra::transport::wss
