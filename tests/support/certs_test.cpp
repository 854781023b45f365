// The certificate fixture makes what TLS tests rely on: chains that verify,
// names that match, validity that is judged, keys in the forms asked for.
#include "support/certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vonra::support {
namespace {

using ::testing::StartsWith;

// X509_verify_cert's verdict on `leaf` with `root` as the only trust anchor
// and `intermediates` as untrusted helpers; 0 when it verifies.
int verifyError(const Cert& leaf, const Cert& root, const std::vector<Cert>& intermediates = {}) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& c : intermediates)
    sk_X509_push(chain, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), chain);
  int err = X509_verify_cert(ctx) == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  return err;
}

TEST(TestCertificates, ChainsVerifyAndValidityIsJudged) {
  CA ca = CA::Create("Root", KeyType::kRSA);
  CA mid = ca.Intermediate("Issuing");
  Cert leaf = mid.Issue({.common_name = "leaf", .server = true});
  Cert expired =
      ca.Issue({.not_before = -std::chrono::hours(2), .not_after = -std::chrono::hours(1)});
  Cert future = ca.Issue({.not_before = std::chrono::hours(1)});
  Cert stranger = CA::Create("Other").Issue({});

  EXPECT_EQ(verifyError(leaf, ca.Certificate(), {mid.Certificate()}), 0);
  EXPECT_EQ(verifyError(leaf, ca.Certificate()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verifyError(expired, ca.Certificate()), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(verifyError(future, ca.Certificate()), X509_V_ERR_CERT_NOT_YET_VALID);
  EXPECT_EQ(verifyError(stranger, ca.Certificate()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(TestCertificates, NamesAndAddressesMatch) {
  Cert c = CA::Create().Issue({.common_name = "relay",
                               .dns_names = {"localhost", "relay.test"},
                               .ip_addresses = {"127.0.0.1", "::1"},
                               .server = true});
  EXPECT_EQ(X509_check_host(c.get(), "relay.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(c.get(), "other.test", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(c.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(c.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(c.get(), "127.0.0.2", 0), 0);
  EXPECT_EQ(X509_check_purpose(c.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(c.get(), X509_PURPOSE_SSL_CLIENT, 0), 0);
}

TEST(TestCertificates, WritesKeysInTheFormAsked) {
  struct Case {
    KeyType type;
    KeyForm form;
    const char* begin;
  };
  const std::vector<Case> cases = {
      {KeyType::kRSA, KeyForm::kPKCS1, "-----BEGIN RSA PRIVATE KEY-----\n"},
      {KeyType::kRSA, KeyForm::kPKCS8, "-----BEGIN PRIVATE KEY-----\n"},
      {KeyType::kECDSA, KeyForm::kSEC1, "-----BEGIN EC PRIVATE KEY-----\n"},
      {KeyType::kECDSA, KeyForm::kPKCS8, "-----BEGIN PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin);
    Key key = Key::Generate(c.type);
    EXPECT_THAT(key.PEM(c.form), StartsWith(c.begin));
  }
  EXPECT_THROW(Key::Generate(KeyType::kECDSA).PEM(KeyForm::kPKCS1), std::runtime_error);
}

}  // namespace
}  // namespace vonra::support
