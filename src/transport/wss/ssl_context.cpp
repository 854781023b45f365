#include "transport/wss/ssl_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string_view>

#include "transport/wss/tls_config.h"

namespace vonra::transport::wss::detail {
namespace {

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BIOPtr memoryBIO(std::string_view text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Every certificate of a PEM text, in order. Blocks of other types are
// skipped, as a bundle file may hold them.
Result<std::vector<X509Ptr>> readCertificates(std::string_view pem, std::string_view what) {
  std::vector<X509Ptr> certs;
  auto bio = memoryBIO(pem);
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert, &X509_free);
  }
  if (certs.empty()) return Fail(Errorf("{}: no certificate found", what));
  return certs;
}

Result<void> useIdentity(SSL_CTX* ctx, const std::string& chain_pem, const std::string& key_pem) {
  auto chain = readCertificates(chain_pem, "certificate chain");
  if (!chain) return Fail(chain.error());
  if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) {
    return Fail(Error("certificate chain: unusable certificate"));
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return Fail(Error("certificate chain: unusable intermediate certificate"));
    }
  }
  auto bio = memoryBIO(key_pem);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Fail(Error("private key: no usable key found"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(Error("private key does not match the certificate"));
  }
  return Ok();
}

// A trust store holding exactly `roots_pem`: the context never loads the
// system's default locations. Every certificate of the pool is an anchor,
// self-signed or not: a relay's pinned leaf is often issued by a CA that the
// pool does not hold, and GnuTLS on the QUIC side accepts such a leaf, so
// without partial chains the WebSocket fallback would refuse the very relay
// that QUIC reaches. The peer still has to present that certificate (or one
// chaining to a pool certificate); names are checked as before.
Result<void> useRoots(SSL_CTX* ctx, const std::string& roots_pem) {
  auto roots = readCertificates(roots_pem, "trust pool");
  if (!roots) return Fail(roots.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (auto& cert : *roots) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // The same root listed twice is harmless.
      ERR_clear_error();
    }
  }
  if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return Fail(Error("trust pool: cannot make its certificates anchors"));
  }
  return Ok();
}

Result<SSLContextPtr> newContext(const SSL_METHOD* method) {
  SSLContextPtr ctx(SSL_CTX_new(method));
  if (!ctx) return Fail(Error("create TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // No resumption tickets: every connection proves its certificate afresh.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

}  // namespace

ErrorQueueClearer::~ErrorQueueClearer() {
  ERR_clear_error();
}

void SSLContextFree::operator()(ssl_ctx_st* ctx) const {
  SSL_CTX_free(ctx);
}

Result<SSLContextPtr> newClientContext(const TLSClientConfig& config) {
  ErrorQueueClearer clear;
  auto ctx = newContext(TLS_client_method());
  if (!ctx) return ctx;
  if (auto r = useIdentity(ctx->get(), config.chain_pem, config.key_pem); !r) {
    return Fail(Wrap("tls config", r.error()));
  }
  if (auto r = useRoots(ctx->get(), config.roots_pem); !r) {
    return Fail(Wrap("tls config", r.error()));
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<SSLContextPtr> newServerContext(const TLSServerConfig& config) {
  ErrorQueueClearer clear;
  auto ctx = newContext(TLS_server_method());
  if (!ctx) return ctx;
  if (auto r = useIdentity(ctx->get(), config.chain_pem, config.key_pem); !r) {
    return Fail(Wrap("tls config", r.error()));
  }
  if (auto r = useRoots(ctx->get(), config.client_roots_pem); !r) {
    return Fail(Wrap("tls config", r.error()));
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

Result<void> expectServerName(ssl_st* ssl, const std::string& host) {
  ErrorQueueClearer clear;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address literal is checked against the certificate's IP entries and
  // is not sent as SNI (a server name may not be an address).
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return Ok();
  ERR_clear_error();
  if (host.empty() || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
      SSL_set1_host(ssl, host.c_str()) != 1) {
    return Fail(Errorf("tls: invalid server name \"{}\"", host));
  }
  return Ok();
}

std::string verifyFailure(ssl_st* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

std::string peerCommonName(ssl_st* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace vonra::transport::wss::detail
