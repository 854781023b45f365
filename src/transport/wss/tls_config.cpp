/*
 * Copies a TLS identity's chain, key and roots PEM into client settings.
 */
#include "transport/wss/tls_config.h"

namespace vonra::transport::wss {

TLSClientConfig TLSClientConfig::FromIdentity(const keystore::TLSIdentity& identity) {
  return {identity.ChainPEM(), identity.KeyPEM(), identity.RootsPEM()};
}

}  // namespace vonra::transport::wss
