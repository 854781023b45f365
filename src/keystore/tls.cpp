#include "keystore/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "keystore/internal.h"
#include "keystore/pem.h"

namespace vonra::keystore {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL queues a reason for every failed parse; what we report is our own
// text, so the queue is emptied whenever we leave, never left to confuse the
// next user of OpenSSL on this thread.
struct ErrorQueueClearer {
  ~ErrorQueueClearer() { ERR_clear_error(); }
};

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate make it malformed, as strict DER
  // readers see it.
  if (cert != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    cert = nullptr;
  }
  return X509Ptr(cert, &X509_free);
}

std::string toDER(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

bool isKeyBlock(const std::string& type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// "[A B]": a list of words as the error texts print it.
std::string wordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : " ") + words[i];
  return out + "]";
}

// Every CERTIFICATE block of the chain text, leaf first.
Result<std::vector<std::string>> chainBlocks(std::string_view cert_pem) {
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  while (auto block = nextPEMBlock(cert_pem)) {
    if (block->type == "CERTIFICATE") {
      chain.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(block->type);
    }
  }
  if (!chain.empty()) return chain;
  if (skipped.empty()) return Fail(Error("tls: failed to find any PEM data in certificate input"));
  if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
    return Fail(Error(
        "tls: failed to find certificate PEM data in certificate input, but did find a private "
        "key; PEM inputs may have been switched"));
  }
  return Fail(Errorf(
      "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
      "blocks of the following types: {}",
      wordList(skipped)));
}

// The contents of the first private-key block of the key text.
Result<std::string> keyBlock(std::string_view key_pem) {
  std::vector<std::string> skipped;
  while (auto block = nextPEMBlock(key_pem)) {
    if (isKeyBlock(block->type)) return std::move(block->bytes);
    skipped.push_back(block->type);
  }
  if (skipped.empty()) return Fail(Error("tls: failed to find any PEM data in key input"));
  if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
    return Fail(Error("tls: found a certificate rather than a key in the PEM for the private key"));
  }
  return Fail(
      Errorf("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
             "skipping PEM blocks of the following types: {}",
             wordList(skipped)));
}

// A private key in PKCS #1 (RSA), PKCS #8 or SEC 1 (EC) form, whatever the
// block's type line claims; encrypted keys are not supported.
Result<PKeyPtr> parsePrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Fail(Error("tls: failed to parse private key"));
  return PKeyPtr(key, &EVP_PKEY_free);
}

Result<std::string> toPKCS8(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
  unsigned char* out = nullptr;
  int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : -1;
  if (len <= 0) return Fail(Error("tls: unsupported private key"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

// The client certificate: chain and key, the key checked against the leaf.
Result<void> parseKeyPair(std::string_view cert_pem, std::string_view key_pem, TLSIdentity& id) {
  auto chain = chainBlocks(cert_pem);
  if (!chain) return Fail(chain.error());
  auto key_der = keyBlock(key_pem);
  if (!key_der) return Fail(key_der.error());

  X509Ptr leaf(nullptr, &X509_free);
  for (size_t i = 0; i < chain->size(); ++i) {
    auto cert = parseCertificate((*chain)[i]);
    if (!cert) return Fail(Error("x509: malformed certificate"));
    if (i == 0) leaf = std::move(cert);
  }
  auto key = parsePrivateKey(*key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!key) return Fail(key.error());

  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  if (public_key == nullptr) return Fail(Error("tls: unknown public key algorithm"));
  switch (EVP_PKEY_eq(public_key, key->get())) {
    case 1:
      break;
    case 0:
      return Fail(Error("tls: private key does not match public key"));
    case -1:
      return Fail(Error("tls: private key type does not match public key type"));
    default:
      return Fail(Error("tls: unknown public key algorithm"));
  }

  auto pkcs8 = toPKCS8(key->get());
  if (!pkcs8) return Fail(pkcs8.error());
  id.chain_der = std::move(*chain);
  id.key_der = std::move(*pkcs8);
  return Ok();
}

// Every certificate of `pem` that parses; other blocks, blocks with headers
// and certificates that do not parse are passed over.
std::vector<std::string> poolCertificates(std::string_view pem) {
  std::vector<std::string> roots;
  while (auto block = nextPEMBlock(pem)) {
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    if (auto cert = parseCertificate(block->bytes)) roots.push_back(toDER(cert.get()));
  }
  return roots;
}

std::string joinPEM(std::string_view type, const std::vector<std::string>& ders) {
  std::string out;
  for (const auto& der : ders)
    out += encodePEM(type, der);
  return out;
}

}  // namespace

std::string TLSIdentity::ChainPEM() const {
  return joinPEM("CERTIFICATE", chain_der);
}
std::string TLSIdentity::KeyPEM() const {
  return encodePEM("PRIVATE KEY", key_der);
}
std::string TLSIdentity::RootsPEM() const {
  return joinPEM("CERTIFICATE", roots_der);
}

Result<TLSIdentity> BuildTLSIdentity(const Bundle& bundle) {
  ErrorQueueClearer clear_errors;
  TLSIdentity id;
  if (auto r = parseKeyPair(Text(bundle.CertPEM), Text(bundle.KeyPEM), id); !r) {
    return Fail(Wrap("parse device cert", r.error()));
  }
  // The relay certificates, when the bundle has any, are the whole pool: the
  // CA is then not trusted for the relay, and not a fallback when none of
  // them parses.
  if (!Text(bundle.RelayPEM).empty()) {
    id.roots_der = poolCertificates(Text(bundle.RelayPEM));
    if (id.roots_der.empty()) return Fail(Error("parse relay.pem"));
    return id;
  }
  if (Text(bundle.CAPEM).empty()) {
    return Fail(Error("no CA material \u2014 run: vonra login --org <orgId>"));
  }
  id.roots_der = poolCertificates(Text(bundle.CAPEM));
  if (id.roots_der.empty()) return Fail(Error("parse ca.pem"));
  return id;
}

Result<TLSIdentity> LoadTLS(std::string_view device_id, const StoreOptions& options) {
  auto bundle = loadOrMigrate(device_id, options);
  if (!bundle) return Fail(bundle.error());
  return BuildTLSIdentity(*bundle);
}

}  // namespace vonra::keystore
