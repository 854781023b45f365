// GnuTLS for QUIC: credentials built from DER material, and sessions set up
// for the ngtcp2 crypto helper (TLS 1.3 only, middlebox compatibility off,
// ALPN, certificate verification on both sides).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace vonra::transport::quic {

using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// Certificate chain (leaf first), its PKCS #8 key and the roots that the
// peer's certificate must chain to.
[[nodiscard]] Result<Credentials> MakeCredentials(const std::vector<std::string>& chain_der,
                                                  const std::string& key_der,
                                                  const std::vector<std::string>& roots_der);

// Frees the session.
struct SessionDeleter {
  // The name a client session checks the server's certificate against:
  // GnuTLS keeps only the pointer, so the name lives as long as the session.
  std::shared_ptr<const std::string> verify_host;
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// A client session that offers `alpn`, sends `host` as SNI (unless it is an
// IP literal) and requires the server's certificate to chain to the
// credentials' roots and to name `host`.
[[nodiscard]] Result<Session> MakeClientSession(const Credentials& creds, const std::string& host,
                                                const std::vector<std::string>& alpn);

// A server session that requires a client certificate chaining to the
// credentials' roots and one of `alpn` (chosen in the server's order).
[[nodiscard]] Result<Session> MakeServerSession(const Credentials& creds,
                                                const std::vector<std::string>& alpn);

// What a failed handshake tells: the certificate check's verdict when that
// failed, else the TLS alert we sent.
std::string HandshakeFailure(gnutls_session_t session, int tls_alert);

// The protocol agreed by ALPN, or empty.
std::string SelectedALPN(gnutls_session_t session);

// The common name in the peer's leaf certificate, or empty.
std::string PeerCommonName(gnutls_session_t session);

// The usual name of a TLS alert ("bad certificate").
std::string AlertText(int alert);

// "tls: certificate required (0x174)": a CRYPTO_ERROR transport code as text.
std::string DescribeCryptoError(std::uint64_t code);

}  // namespace vonra::transport::quic
