/*
 * Builds GnuTLS credentials from DER certificates, a key and roots, and creates client and server
 * sessions for the ngtcp2 crypto helper to drive. It also reads results back from a session: the
 * agreed ALPN, the peer's common name, and the text of a failed handshake. Credentials come first,
 * and every session built on them shares them. Both session kinds go through NewSession, which
 * sets the version, credentials and ALPN, before the client- or server-specific setup. AlertText
 * turns alert numbers into words for both handshake failures and QUIC CRYPTO_ERROR codes.
 */
#include "transport/quic/tls_session.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "base/error.h"
#include "base/net.h"

namespace vonra::transport::quic {
namespace {

// TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
constexpr char kPriority[] = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

// A view of the string's bytes, not a copy, valid only while `s` lives unchanged. The cast drops
// const because gnutls_datum_t holds a non-const pointer.
gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

Error TLSError(std::string_view what, int rv) {
  return Errorf("tls: {}: {}", what, gnutls_strerror(rv));
}

bool IsIPLiteral(const std::string& host) {
  return ParseIP(host).has_value();
}

Result<Session> NewSession(unsigned flags, const Credentials& creds,
                           const std::vector<std::string>& alpn, unsigned alpn_flags) {
  gnutls_session_t raw = nullptr;
  // GNUTLS_NO_END_OF_EARLY_DATA is set on every session because QUIC carries no EndOfEarlyData
  // message.
  if (int rv = gnutls_init(&raw, flags | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return Fail(TLSError("init", rv));
  }
  // Owned from here on, so each failure below frees the session through the deleter.
  Session session(raw);
  if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv != 0) {
    return Fail(TLSError("priority", rv));
  }
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds.get()); rv != 0) {
    return Fail(TLSError("credentials", rv));
  }
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : alpn)
      protos.push_back(Datum(p));
    if (int rv = gnutls_alpn_set_protocols(raw, protos.data(), protos.size(), alpn_flags);
        rv != 0) {
      return Fail(TLSError("alpn", rv));
    }
  }
  return session;
}

}  // namespace

Result<Credentials> MakeCredentials(const std::vector<std::string>& chain_der,
                                    const std::string& key_der,
                                    const std::vector<std::string>& roots_der) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv != 0) {
    return Fail(TLSError("credentials", rv));
  }
  // Owned from here on: any later failure frees the credentials along with whatever was already
  // loaded into them.
  Credentials creds(raw, gnutls_certificate_free_credentials);

  for (const auto& der : roots_der) {
    gnutls_datum_t d = Datum(der);
    // trust_mem returns the number of certificates it loaded, so only a negative value is an
    // error.
    if (int rv = gnutls_certificate_set_x509_trust_mem(raw, &d, GNUTLS_X509_FMT_DER); rv < 0) {
      return Fail(TLSError("trusted certificate", rv));
    }
  }

  // With neither a chain nor a key, the credentials can only verify the peer. A key without a
  // chain is refused.
  if (chain_der.empty() && key_der.empty()) return creds;  // a client without a certificate
  if (chain_der.empty()) return Fail(Error("tls: private key without certificate"));
  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t key = nullptr;
  // Frees the parsed certificates and key on every exit after this point, success included. Each
  // crt is pushed before its import, so one that fails to import is freed too.
  auto release = [&] {
    for (auto c : crts)
      gnutls_x509_crt_deinit(c);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  };
  for (const auto& der : chain_der) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    crts.push_back(crt);
    gnutls_datum_t d = Datum(der);
    if (int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rv != 0) {
      release();
      return Fail(TLSError("certificate", rv));
    }
  }
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t kd = Datum(key_der);
  if (int rv =
          gnutls_x509_privkey_import2(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
      rv != 0) {
    release();
    return Fail(TLSError("private key", rv));
  }
  int rv =
      gnutls_certificate_set_x509_key(raw, crts.data(), static_cast<unsigned>(crts.size()), key);
  release();  // the credentials keep copies
  if (rv != 0) return Fail(TLSError("certificate and key", rv));
  return creds;
}

Result<Session> MakeClientSession(const Credentials& creds, const std::string& host,
                                  const std::vector<std::string>& alpn) {
  // GNUTLS_ALPN_MANDATORY makes the handshake fail when no offered protocol is agreed, instead of
  // going on without one.
  auto session = NewSession(GNUTLS_CLIENT, creds, alpn, GNUTLS_ALPN_MANDATORY);
  if (!session) return session;
  gnutls_session_t s = session->get();
  if (int rv = ngtcp2_crypto_gnutls_configure_client_session(s); rv != 0) {
    return Fail(Error("tls: cannot set up the QUIC client session"));
  }
  // SNI carries DNS names only; an IP literal is checked against the
  // certificate's IP addresses instead.
  if (!IsIPLiteral(host)) {
    if (int rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, host.data(), host.size()); rv != 0) {
      return Fail(TLSError("server name", rv));
    }
  }
  // Copied into a heap string whose c_str() stays put when the shared pointer is moved into the
  // deleter.
  auto verify_host = std::make_shared<const std::string>(host);
  gnutls_session_set_verify_cert(s, verify_host->c_str(), 0);
  session->get_deleter().verify_host = std::move(verify_host);
  return session;
}

Result<Session> MakeServerSession(const Credentials& creds, const std::vector<std::string>& alpn) {
  auto session =
      NewSession(GNUTLS_SERVER, creds, alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (!session) return session;
  gnutls_session_t s = session->get();
  if (int rv = ngtcp2_crypto_gnutls_configure_server_session(s); rv != 0) {
    return Fail(Error("tls: cannot set up the QUIC server session"));
  }
  // REQUIRE fails the handshake when the client sends no certificate. A null host in
  // set_verify_cert checks only the chain, so no name is matched on the client's side.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_cert(s, nullptr, 0);
  return session;
}

std::string HandshakeFailure(gnutls_session_t session, int tls_alert) {
  // A nonzero status means the certificate check failed, and its printed verdict is used. The
  // alert decides the text only when the status is clean or cannot be printed.
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string text(reinterpret_cast<char*>(out.data), out.size);
      // GnuTLS allocated the printed text; it is freed once copied.
      gnutls_free(out.data);
      return "tls: certificate verification failed: " + text;
    }
  }
  if (tls_alert != 0) return "tls: handshake failed: " + AlertText(tls_alert);
  return "tls: handshake failed";
}

std::string SelectedALPN(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // Nonzero means no protocol was agreed, which gives an empty string.
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<char*>(proto.data), proto.size);
}

std::string PeerCommonName(gnutls_session_t session) {
  unsigned n = 0;
  // The peer's chain as raw DER, leaf first; only the leaf is parsed.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return {};
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  std::string cn;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
    char buf[256];
    // The call writes the name's length back into `size`, so assign copies exactly that many
    // bytes. A common name too long for the buffer makes the call fail and leaves cn empty.
    size_t size = sizeof(buf);
    if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &size) == 0) {
      cn.assign(buf, size);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return cn;
}

std::string AlertText(int alert) {
  // The words other TLS stacks use for the alerts a handshake ends with.
  switch (alert) {
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 80:
      return "internal error";
    case 109:
      return "missing extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      break;
  }
  // Alerts outside the table get GnuTLS's own name, and a number GnuTLS doesn't know becomes
  // "alert N".
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : fmt::format("alert {}", alert);
}

std::string DescribeCryptoError(std::uint64_t code) {
  // QUIC reports a TLS alert as CRYPTO_ERROR 0x100 plus the alert, so the low byte is the alert:
  // 0x174 & 0xff = 0x74 = 116, "certificate required".
  return fmt::format("tls: {} ({:#x})", AlertText(static_cast<int>(code & 0xff)), code);
}

}  // namespace vonra::transport::quic
