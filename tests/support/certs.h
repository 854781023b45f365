// Certificates and keys made on the spot for tests: a CA, leaf certificates it
// signs (names, addresses, validity, usage of the test's choosing), RSA and
// ECDSA keys, and their PEM in the forms real deployments meet (PKCS #1,
// PKCS #8, SEC 1). Everything is generated with OpenSSL in memory; nothing is
// read from disk, so each test gets fresh, unrelated material.
//
//   auto ca = support::CA::Create("Test CA");
//   auto relay = ca.Issue({.common_name = "relay", .dns_names = {"localhost"},
//                          .ip_addresses = {"127.0.0.1"}, .server = true});
//   std::string pem = relay.PEM();
//   std::string key = relay.key.PEM(support::KeyForm::kPKCS8);
//
// A failure inside OpenSSL here is a fault of the test machinery, not an
// outcome under test, so these helpers throw std::runtime_error (GoogleTest
// reports it as a failure of the running test).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// OpenSSL's own types, declared here so that users need not include OpenSSL.
struct evp_pkey_st;
struct x509_st;

namespace vonra::support {

enum class KeyType {
  kRSA,    // RSA 2048
  kECDSA,  // ECDSA on P-256
};

enum class KeyForm {
  kPKCS1,  // "RSA PRIVATE KEY" (RSA keys only)
  kPKCS8,  // "PRIVATE KEY"
  kSEC1,   // "EC PRIVATE KEY" (ECDSA keys only)
};

// A private key. Copies share the one key.
class Key {
 public:
  [[nodiscard]] static Key Generate(KeyType type = KeyType::kECDSA);

  KeyType Type() const { return type_; }
  // The private key as PEM in the given form; a form that does not suit the
  // key type throws.
  std::string PEM(KeyForm form) const;
  // The private key as PEM in its type's traditional form: PKCS #1 for RSA,
  // SEC 1 for ECDSA.
  std::string PEM() const;
  // The private key as PKCS #8 DER.
  std::string PKCS8DER() const;
  // The public key as SubjectPublicKeyInfo DER.
  std::string PublicDER() const;

  evp_pkey_st* get() const { return key_.get(); }

 private:
  Key(KeyType type, std::shared_ptr<evp_pkey_st> key) : type_(type), key_(std::move(key)) {}

  KeyType type_;
  std::shared_ptr<evp_pkey_st> key_;
};

// What a certificate says. Validity is relative to now, so a test can make an
// expired certificate (not_after in the past) or one not yet valid.
struct CertOptions {
  std::string common_name = "test";
  std::vector<std::string> dns_names = {};     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses = {};  // subjectAltName IP entries, IPv4 or IPv6 text
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
  KeyType key_type = KeyType::kECDSA;
  bool server = false;  // extendedKeyUsage serverAuth
  bool client = false;  // extendedKeyUsage clientAuth
  bool is_ca = false;   // basicConstraints CA:TRUE, keyCertSign
};

// A certificate with its private key. Copies share the certificate.
class Cert {
 public:
  std::string PEM() const;
  std::string DER() const;
  x509_st* get() const { return cert_.get(); }

  Key key;

 private:
  friend class CA;
  Cert(std::shared_ptr<x509_st> cert, Key key) : key(std::move(key)), cert_(std::move(cert)) {}

  std::shared_ptr<x509_st> cert_;
};

// A certificate authority that signs leaf (or intermediate) certificates.
class CA {
 public:
  // A self-signed root.
  [[nodiscard]] static CA Create(const std::string& common_name = "Test CA",
                                 KeyType key_type = KeyType::kECDSA);
  // A self-signed certificate that is not a CA: the form a relay's own pinned
  // certificate often takes.
  [[nodiscard]] static Cert SelfSigned(const CertOptions& options);

  // A certificate for `options`, signed by this CA with a fresh key.
  Cert Issue(const CertOptions& options) const;
  // An intermediate CA signed by this one.
  CA Intermediate(const std::string& common_name) const;

  const Cert& Certificate() const { return cert_; }
  std::string PEM() const { return cert_.PEM(); }

 private:
  explicit CA(Cert cert) : cert_(std::move(cert)) {}

  Cert cert_;
};

// Several certificates' PEM one after the other, as a chain or pool file
// holds them.
std::string ConcatPEM(const std::vector<Cert>& certs);

}  // namespace vonra::support
