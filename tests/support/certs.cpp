#include "support/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vonra::support {
namespace {

// Throws with OpenSSL's first queued reason; see the header for why a test
// helper may throw.
[[noreturn]] void fail(const std::string& what) {
  std::string reason;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = std::string(": ") + buf;
  }
  ERR_clear_error();
  throw std::runtime_error("test certificates: " + what + reason);
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memBio() {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  require(bio != nullptr, "BIO_new");
  return bio;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::shared_ptr<EVP_PKEY> generate(KeyType type) {
  EVP_PKEY* key = type == KeyType::kRSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  require(key != nullptr, "generate key");
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  require(ext != nullptr, "extension " + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  require(ok == 1, "add extension " + value);
}

// Builds and signs a certificate for `options` with `key`; the issuer is
// `issuer` (certificate and key) or, when null, the certificate itself.
std::shared_ptr<X509> build(const CertOptions& options, const Key& key, X509* issuer_cert,
                            EVP_PKEY* issuer_key) {
  std::shared_ptr<X509> cert(X509_new(), &X509_free);
  require(cert != nullptr, "X509_new");
  X509* x = cert.get();
  require(X509_set_version(x, X509_VERSION_3) == 1, "set version");

  // A random 127-bit serial, so two certificates of one CA never collide.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  require(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr, "serial");

  require(X509_gmtime_adj(X509_getm_notBefore(x), options.not_before.count()) != nullptr,
          "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(x), options.not_after.count()) != nullptr, "notAfter");

  X509_NAME* name = X509_get_subject_name(x);
  require(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0) == 1,
          "subject");
  X509_NAME* issuer_name = issuer_cert != nullptr ? X509_get_subject_name(issuer_cert) : name;
  require(X509_set_issuer_name(x, issuer_name) == 1, "issuer");
  require(X509_set_pubkey(x, key.get()) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert != nullptr ? issuer_cert : x, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (options.is_ca) {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    std::string usage = key.Type() == KeyType::kRSA ? "critical,digitalSignature,keyEncipherment"
                                                    : "critical,digitalSignature";
    addExtension(x, &ctx, NID_key_usage, usage);
  }
  std::string eku;
  if (options.server) eku = "serverAuth";
  if (options.client) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) addExtension(x, &ctx, NID_ext_key_usage, eku);

  std::string san;
  for (const auto& dns : options.dns_names)
    san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses)
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExtension(x, &ctx, NID_subject_alt_name, san);

  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : key.get();
  require(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

Key Key::Generate(KeyType type) {
  return Key(type, generate(type));
}

std::string Key::PEM(KeyForm form) const {
  auto bio = memBio();
  switch (form) {
    case KeyForm::kPKCS8:
      require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1,
              "write PKCS #8");
      break;
    case KeyForm::kPKCS1:
    case KeyForm::kSEC1:
      // The "traditional" form of a key is PKCS #1 for RSA and SEC 1 for EC.
      if ((form == KeyForm::kPKCS1) != (type_ == KeyType::kRSA)) {
        throw std::runtime_error("test certificates: key form does not suit the key type");
      }
      require(PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) == 1,
              "write traditional key");
      break;
  }
  return drain(bio.get());
}

std::string Key::PEM() const {
  return PEM(type_ == KeyType::kRSA ? KeyForm::kPKCS1 : KeyForm::kSEC1);
}

std::string Key::PKCS8DER() const {
  auto bio = memBio();
  require(
      i2d_PKCS8PrivateKey_bio(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "write PKCS #8 DER");
  return drain(bio.get());
}

std::string Key::PublicDER() const {
  auto bio = memBio();
  require(i2d_PUBKEY_bio(bio.get(), key_.get()) == 1, "write public key");
  return drain(bio.get());
}

std::string Cert::PEM() const {
  auto bio = memBio();
  require(PEM_write_bio_X509(bio.get(), cert_.get()) == 1, "write certificate");
  return drain(bio.get());
}

std::string Cert::DER() const {
  auto bio = memBio();
  require(i2d_X509_bio(bio.get(), cert_.get()) == 1, "write certificate DER");
  return drain(bio.get());
}

CA CA::Create(const std::string& common_name, KeyType key_type) {
  CertOptions options{.common_name = common_name, .key_type = key_type, .is_ca = true};
  return CA(SelfSigned(options));
}

Cert CA::SelfSigned(const CertOptions& options) {
  Key key = Key::Generate(options.key_type);
  auto cert = build(options, key, nullptr, nullptr);
  return Cert(std::move(cert), std::move(key));
}

Cert CA::Issue(const CertOptions& options) const {
  Key key = Key::Generate(options.key_type);
  auto cert = build(options, key, cert_.get(), cert_.key.get());
  return Cert(std::move(cert), std::move(key));
}

CA CA::Intermediate(const std::string& common_name) const {
  return CA(Issue({.common_name = common_name, .is_ca = true}));
}

std::string ConcatPEM(const std::vector<Cert>& certs) {
  std::string out;
  for (const auto& c : certs)
    out += c.PEM();
  return out;
}

}  // namespace vonra::support
