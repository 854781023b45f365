// The devstack's certificate authority: an ECDSA P-256 root kept in the state
// folder, which signs the device certificates handed out at enrollment and the
// devstack's own server certificates. Programs trust it through SSL_CERT_FILE
// pointing at its "ca.pem".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace vonra::devstack {

// A certificate with its private key, both as PEM text.
struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8 "PRIVATE KEY"
  std::chrono::system_clock::time_point not_after;
};

class CertificateAuthority {
 public:
  // A new self-signed root.
  [[nodiscard]] static Result<CertificateAuthority> Create(const std::string& common_name);
  // The root kept as PEM text.
  [[nodiscard]] static Result<CertificateAuthority> Load(const std::string& cert_pem,
                                                         const std::string& key_pem);

  const std::string& CertPEM() const { return cert_pem_; }
  const std::string& KeyPEM() const { return key_pem_; }

  // A client certificate for a device: common name = the device id.
  [[nodiscard]] Result<IssuedCert> IssueClient(const std::string& common_name,
                                               std::chrono::hours validity) const;
  // A server certificate for the given DNS names and IP addresses.
  [[nodiscard]] Result<IssuedCert> IssueServer(const std::string& common_name,
                                               const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses,
                                               std::chrono::hours validity) const;

 private:
  CertificateAuthority(std::string cert_pem, std::string key_pem)
      : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}

  std::string cert_pem_;
  std::string key_pem_;
};

// "2027-12-15T12:00:00Z"
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace vonra::devstack
