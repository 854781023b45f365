#include "keystore/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>

#include "fixture.h"
#include "keystore/keystore.h"

namespace vonra::keystore {
namespace {

using support::CA;
using support::Cert;
using support::CertOptions;
using support::Key;
using support::KeyForm;
using support::KeyType;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Whether `leaf` verifies against exactly the identity's trust pool, the way
// the transports will use it.
bool verifies(const TLSIdentity& id, const Cert& leaf) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& der : id.roots_der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* root = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(root, nullptr);
    X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

class DeviceTLS : public KeystoreTest {
 protected:
  Bundle bundle(const Cert& device, const std::string& key_pem) const {
    return Bundle{.DeviceID = "dev-1",
                  .CertPEM = device.PEM(),
                  .KeyPEM = key_pem,
                  .CAPEM = ca_.PEM(),
                  .RelayPEM = std::nullopt};
  }
};

TEST_F(DeviceTLS, TakesRSAAndECDSAKeysInEachForm) {
  Cert rsa = ca_.Issue({.common_name = "dev-rsa", .key_type = KeyType::kRSA, .client = true});
  struct Case {
    const char* name;
    const Cert& device;
    KeyForm form;
  };
  const std::vector<Case> cases = {
      {"RSA PKCS #1", rsa, KeyForm::kPKCS1},
      {"RSA PKCS #8", rsa, KeyForm::kPKCS8},
      {"ECDSA SEC 1", device_, KeyForm::kSEC1},
      {"ECDSA PKCS #8", device_, KeyForm::kPKCS8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = BuildTLSIdentity(bundle(c.device, c.device.key.PEM(c.form)));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_THAT(id->chain_der, ElementsAre(c.device.DER()));
    EXPECT_EQ(id->key_der, c.device.key.PKCS8DER());
    EXPECT_THAT(id->roots_der, ElementsAre(ca_.Certificate().DER()));
  }
}

TEST_F(DeviceTLS, KeepsTheChainInOrderLeafFirst) {
  CA intermediate = ca_.Intermediate("Issuing CA");
  Cert leaf = intermediate.Issue({.common_name = "dev-1", .client = true});
  Bundle b = bundle(leaf, leaf.key.PEM());
  b.CertPEM = "issued by the device network\n" + leaf.PEM() + intermediate.PEM();
  auto id = BuildTLSIdentity(b);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_THAT(id->chain_der, ElementsAre(leaf.DER(), intermediate.Certificate().DER()));
}

TEST_F(DeviceTLS, UsesTheFirstPrivateKeyBlock) {
  Key other = Key::Generate();
  // Tools write EC parameters ahead of the key; they are passed over.
  const std::string params =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  auto first_matches = BuildTLSIdentity(bundle(device_, params + device_.key.PEM() + other.PEM()));
  ASSERT_TRUE(first_matches) << first_matches.error().Message();

  auto first_differs = BuildTLSIdentity(bundle(device_, other.PEM() + device_.key.PEM()));
  ASSERT_FALSE(first_differs);
  EXPECT_EQ(first_differs.error().Message(),
            "parse device cert: tls: private key does not match public key");
}

TEST_F(DeviceTLS, LoadsAnExpiredCertificate) {
  Cert expired = ca_.Issue({.common_name = "dev-1",
                            .not_before = -std::chrono::hours(48),
                            .not_after = -std::chrono::hours(24),
                            .client = true});
  auto id = BuildTLSIdentity(bundle(expired, expired.key.PEM()));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_THAT(id->chain_der, ElementsAre(expired.DER()));
}

TEST_F(DeviceTLS, TrustsOnlyTheRelayCertificatesWhenThereAreAny) {
  Cert relay =
      CA::SelfSigned({.common_name = "relay", .dns_names = {"relay.test"}, .server = true});
  Cert relay_by_ca = ca_.Issue({.common_name = "relay-2", .server = true});
  Bundle b = bundleFor("dev-1");
  // Around the relay certificate: a key block, and a certificate block that
  // does not parse; both are passed over.
  b.RelayPEM = relay.key.PEM() + relay.PEM() +
               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto id = BuildTLSIdentity(b);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_THAT(id->roots_der, ElementsAre(relay.DER()));
  EXPECT_TRUE(verifies(*id, relay));
  EXPECT_FALSE(verifies(*id, relay_by_ca)) << "the CA is not trusted once relay certificates exist";

  b.RelayPEM = std::nullopt;
  auto by_ca = BuildTLSIdentity(b);
  ASSERT_TRUE(by_ca) << by_ca.error().Message();
  EXPECT_TRUE(verifies(*by_ca, relay_by_ca));
  EXPECT_FALSE(verifies(*by_ca, relay));
}

TEST_F(DeviceTLS, ReportsEachFaultOfTheMaterial) {
  Cert rsa = ca_.Issue({.common_name = "dev-rsa", .key_type = KeyType::kRSA});
  const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string garbage_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string bad = "parse device cert: ";
  struct Case {
    const char* name;
    std::function<void(Bundle&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no certificate", [](Bundle& b) { b.CertPEM = std::nullopt; },
       bad + "tls: failed to find any PEM data in certificate input"},
      {"key where the certificate belongs", [&](Bundle& b) { b.CertPEM = device_.key.PEM(); },
       bad + "tls: failed to find certificate PEM data in certificate input, but did find a "
             "private key; PEM inputs may have been switched"},
      {"other blocks only",
       [&](Bundle& b) {
         b.CertPEM = "-----BEGIN X-----\n-----END X-----\n-----BEGIN Y-----\n-----END Y-----\n";
       },
       bad + "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping "
             "PEM blocks of the following types: [X Y]"},
      {"leaf does not parse", [&](Bundle& b) { b.CertPEM = garbage_cert; },
       bad + "x509: malformed certificate"},
      {"no key", [](Bundle& b) { b.KeyPEM = "no PEM here"; },
       bad + "tls: failed to find any PEM data in key input"},
      {"certificate where the key belongs", [&](Bundle& b) { b.KeyPEM = device_.PEM(); },
       bad + "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key does not parse", [&](Bundle& b) { b.KeyPEM = garbage_key; },
       bad + "tls: failed to parse private key"},
      {"another key of the same type",
       [&](Bundle& b) { b.KeyPEM = Key::Generate().PEM(KeyForm::kPKCS8); },
       bad + "tls: private key does not match public key"},
      {"a key of another type", [&](Bundle& b) { b.KeyPEM = rsa.key.PEM(); },
       bad + "tls: private key type does not match public key type"},
      {"device fault comes first",
       [&](Bundle& b) {
         b.KeyPEM = rsa.key.PEM();
         b.RelayPEM = "junk";
       },
       bad + "tls: private key type does not match public key type"},
      {"relay text without a certificate, CA fine",
       [&](Bundle& b) { b.RelayPEM = device_.key.PEM(); }, "parse relay.pem"},
      {"relay certificates that do not parse", [&](Bundle& b) { b.RelayPEM = garbage_cert; },
       "parse relay.pem"},
      {"no CA", [](Bundle& b) { b.CAPEM = ""; },
       "no CA material \u2014 run: vonra login --org <orgId>"},
      {"no CA, empty relay",
       [](Bundle& b) {
         b.CAPEM = std::nullopt;
         b.RelayPEM = "";
       },
       "no CA material \u2014 run: vonra login --org <orgId>"},
      {"CA text without a certificate", [&](Bundle& b) { b.CAPEM = garbage_cert + "junk"; },
       "parse ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = bundleFor("dev-1");
    c.change(b);
    auto id = BuildTLSIdentity(b);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), c.error);
  }
}

TEST_F(DeviceTLS, GivesTheSameMaterialAsPEM) {
  CA intermediate = ca_.Intermediate("Issuing CA");
  Cert leaf = intermediate.Issue({.common_name = "dev-1"});
  Bundle b = bundle(leaf, leaf.key.PEM());
  b.CertPEM = leaf.PEM() + intermediate.PEM();
  auto id = BuildTLSIdentity(b);
  ASSERT_TRUE(id) << id.error().Message();

  EXPECT_EQ(id->ChainPEM(), leaf.PEM() + intermediate.PEM());
  EXPECT_EQ(id->RootsPEM(), ca_.PEM());
  const std::string key_pem = id->KeyPEM();
  EXPECT_THAT(key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, leaf.key.get()), 1);
  EVP_PKEY_free(key);
}

TEST_F(DeviceTLS, LoadTLSReadsTheStoredBundle) {
  Bundle b = bundleFor("dev-1");
  ASSERT_TRUE(SaveBundle(b, {}));
  auto id = LoadTLS("dev-1", {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_THAT(id->chain_der, ElementsAre(device_.DER()));

  auto other = LoadTLS("dev-2", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "load cert (keystore device mismatch) \u2014 run: vonra login --org <orgId>");
}

TEST_F(DeviceTLS, LoadTLSMigratesLooseFiles) {
  write("cert.pem", device_.PEM());
  write("key.pem", device_.key.PEM(KeyForm::kPKCS8));
  write("ca.pem", ca_.PEM());
  auto id = LoadTLS("dev-1", {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_THAT(id->roots_der, ElementsAre(ca_.Certificate().DER()));
  EXPECT_TRUE(exists("bundle.dpapi"));
  EXPECT_FALSE(exists("cert.pem"));
}

}  // namespace
}  // namespace vonra::keystore
