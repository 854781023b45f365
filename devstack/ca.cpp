/*
 * Creates an ECDSA P-256 root with OpenSSL and signs client and server certificates with it; keys
 * and certificates go in and out only as PEM text. Create and the issuing functions all build
 * their certificates through makeCert, which differs only in the extensions each Spec lists. Each
 * issue call parses the stored root PEM again, makes a fresh key for the leaf and signs the leaf
 * with the root key. Every OpenSSL object is held in a Ptr, so any early return frees it. Failures
 * carry the queued OpenSSL error text through sslError.
 */
#include "ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace vonra::devstack {
namespace {

// One overload per OpenSSL type, so Ptr<T> calls the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// The newest OpenSSL error as text, behind our own context.
Error sslError(std::string_view what) {
  // ERR_get_error pops the earliest queued code; clearing the rest keeps stale entries out of
  // later reports. An empty queue leaves the text as "unknown error".
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Errorf("{}: {}", what, text);
}

Result<Ptr<EVP_PKEY>> newKey() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(sslError("generate key"));
  return key;
}

std::string readBio(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data only points into the BIO's buffer, so the bytes are copied here before the
  // caller frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPEM(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return readBio(bio.get());
}

std::string keyPEM(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return readBio(bio.get());
}

Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are set because "hash" reads the subject's public key and "keyid"
  // reads the issuer's subject key identifier. For that reason makeCert sets the public key before
  // adding extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(sslError("certificate extension " + value));
  }
  return Ok();
}

struct Spec {
  std::string common_name;
  std::chrono::hours validity;
  std::vector<std::pair<int, std::string>> extensions;
};

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer`
// is null).
Result<Ptr<X509>> makeCert(const Spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Ptr<X509> cert(X509_new());
  Ptr<BIGNUM> serial(BN_new());
  // Version 2 is X.509 v3, which extensions require. The serial is 127 random bits, so it is
  // positive and stays under the 20-octet limit.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(sslError("new certificate"));
  }
  // For example, a validity of 87600 hours adds 315,360,000 seconds to the current time for
  // notAfter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);  // tolerate clock skew
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0,
                   static_cast<long>(std::chrono::seconds(spec.validity).count()), nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // A self-signed root names itself as issuer; a leaf takes the root's subject.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  // For the root the certificate is its own issuer, so its extension context points at itself.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  for (const auto& [nid, value] : spec.extensions) {
    if (auto ok = addExtension(cert.get(), signer, nid, value); !ok) return Fail(ok.error());
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail(sslError("sign"));
  return cert;
}

Result<IssuedCert> issue(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                         const Spec& spec) {
  // These BIOs are read-only views over the caller's strings, which outlive them here.
  Ptr<BIO> cert_bio(BIO_new_mem_buf(ca_cert_pem.data(), static_cast<int>(ca_cert_pem.size())));
  Ptr<BIO> key_bio(BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size())));
  Ptr<X509> ca(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Ptr<EVP_PKEY> ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca || !ca_key) return Fail(sslError("read CA"));
  auto key = newKey();
  if (!key) return Fail(key.error());
  auto cert = makeCert(spec, key->get(), ca.get(), ca_key.get());
  if (!cert) return Fail(cert.error());
  // not_after is computed from the clock here, after signing, rather than read back from the
  // certificate.
  return IssuedCert{certPEM(cert->get()), keyPEM(key->get()),
                    std::chrono::system_clock::now() + spec.validity};
}

}  // namespace

Result<CertificateAuthority> CertificateAuthority::Create(const std::string& common_name) {
  auto key = newKey();
  if (!key) return Fail(key.error());
  // Ten years counted as 365-day years. The subject key identifier is what the leaves' "keyid"
  // authority key identifier copies.
  Spec spec{common_name,
            std::chrono::hours(24 * 365 * 10),
            {{NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
             {NID_subject_key_identifier, "hash"}}};
  auto cert = makeCert(spec, key->get(), nullptr, key->get());
  if (!cert) return Fail(cert.error());
  return CertificateAuthority(certPEM(cert->get()), keyPEM(key->get()));
}

Result<CertificateAuthority> CertificateAuthority::Load(const std::string& cert_pem,
                                                        const std::string& key_pem) {
  Ptr<BIO> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Ptr<BIO> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  Ptr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(sslError("read CA certificate"));
  if (!key) return Fail(sslError("read CA key"));
  // The mismatch is reported in plain words, so OpenSSL's queued error is discarded.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("the CA key does not belong to the CA certificate"));
  }
  // The caller's PEM text is kept exactly as given, not re-encoded.
  return CertificateAuthority(cert_pem, key_pem);
}

Result<IssuedCert> CertificateAuthority::IssueClient(const std::string& common_name,
                                                     std::chrono::hours validity) const {
  return issue(cert_pem_, key_pem_,
               {common_name,
                validity,
                {{NID_basic_constraints, "critical,CA:FALSE"},
                 {NID_key_usage, "critical,digitalSignature"},
                 {NID_ext_key_usage, "clientAuth"},
                 {NID_authority_key_identifier, "keyid"}}});
}

Result<IssuedCert> CertificateAuthority::IssueServer(const std::string& common_name,
                                                     const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ip_addresses,
                                                     std::chrono::hours validity) const {
  std::string san;
  for (const auto& d : dns_names)
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses)
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  Spec spec{common_name,
            validity,
            {{NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_authority_key_identifier, "keyid"}}};
  // With no names at all the certificate carries no subjectAltName extension.
  if (!san.empty()) spec.extensions.emplace_back(NID_subject_alt_name, san);
  return issue(cert_pem_, key_pem_, spec);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r converts to UTC and writes into `utc` instead of shared static storage.
  gmtime_r(&secs, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace vonra::devstack
