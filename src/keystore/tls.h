// The device's TLS identity for mutual TLS with the relay: its certificate
// chain and private key, and the only roots the relay's certificate may chain
// to (the bundle's relay certificates, else its CA; never the system's).
//
// The material is checked here (the chain parses, the key matches the leaf,
// the pool holds at least one certificate) and handed on in plain DER, so the
// QUIC transport (GnuTLS) and the WSS transport (OpenSSL) each build their own
// configuration from it without parsing PEM again:
//
//   auto id = keystore::LoadTLS(cfg.DeviceID, store_options);
//   if (!id) return Fail(id.error());
//   gnutls_datum_t key{…id->key_der…};  // or SSL_CTX_use_PrivateKey_ASN1(…)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keystore/keystore.h"

namespace vonra::keystore {

struct TLSIdentity {
  std::vector<std::string> chain_der;  // the client certificate chain, leaf first
  std::string key_der;                 // its private key, unencrypted PKCS #8
  std::vector<std::string> roots_der;  // the trust pool for the relay's certificate

  // The same material as PEM text, for APIs that take PEM.
  std::string ChainPEM() const;
  std::string KeyPEM() const;  // "PRIVATE KEY"
  std::string RootsPEM() const;
};

// Loads the device's bundle from the store `options` select (migrating loose
// PEM files of an older layout) and builds its TLS identity. `device_id` is
// the configured device; a bundle stored for another device is refused.
// Certificate validity dates are not judged here: the relay's handshake does
// that.
[[nodiscard]] Result<TLSIdentity> LoadTLS(std::string_view device_id, const StoreOptions& options);

// The identity of an already loaded bundle: every error of LoadTLS but those
// of loading.
[[nodiscard]] Result<TLSIdentity> BuildTLSIdentity(const Bundle& bundle);

}  // namespace vonra::keystore
