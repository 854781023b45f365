// Loading the credentials, falling back to the loose PEM files of the older
// layout and moving them into the selected store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"
#include "migrate_fixture.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The loose cert and key are loaded, saved into the protected store and then deleted. With no
// ca.pem or relay.pem present, those fields stay nullopt both in the result and in the stored
// bundle.
TEST_F(Migration, MovesALooseKeyPairIntoTheProtectedStore) {
  writeLooseKeyPair();
  auto loaded = loadOrMigrate("dev-1", {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->DeviceID, "dev-1");
  EXPECT_EQ(Text(loaded->CertPEM), device_.PEM());
  EXPECT_EQ(Text(loaded->KeyPEM), device_.key.PEM());
  EXPECT_EQ(loaded->CAPEM, std::nullopt);
  EXPECT_EQ(loaded->RelayPEM, std::nullopt);

  EXPECT_FALSE(exists("cert.pem"));
  EXPECT_FALSE(exists("key.pem"));
  EXPECT_FALSE(exists("bundle.json"));
  auto stored = DPAPIStore().Load("dev-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->CertPEM, loaded->CertPEM);
  EXPECT_EQ(stored->CAPEM, std::nullopt) << "a missing ca.pem is stored as null";
}

// With plain_file set, migration writes bundle.json instead of bundle.dpapi, and an empty device
// ID is stored as "". An empty relay.pem reads as an empty string and is then dropped from the
// JSON by the omit-empty rule. All four loose files are removed.
TEST_F(Migration, CarriesAllFourFilesIntoTheFileStoreWhenSelected) {
  writeLooseKeyPair();
  write("ca.pem", ca_.PEM());
  write("relay.pem", "");
  auto loaded = loadOrMigrate("", {.plain_file = true});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Text(loaded->CAPEM), ca_.PEM());
  EXPECT_EQ(loaded->RelayPEM, std::optional<std::string>(""));

  EXPECT_FALSE(exists("bundle.dpapi"));
  std::string json = read("bundle.json");
  EXPECT_THAT(json, StartsWith(R"({"deviceId":"","certPem":")"));
  EXPECT_EQ(json.find("relayPem"), std::string::npos);
  for (const char* loose : {"cert.pem", "key.pem", "ca.pem", "relay.pem"}) {
    EXPECT_FALSE(exists(loose)) << loose;
  }
}

// keep_legacy_files leaves the loose files next to the new bundle. The second load must read the
// bundle, and the changed cert.pem proves it, because the original certificate still comes back.
TEST_F(Migration, KeepsLooseFilesWhenAskedAndThenReadsTheStore) {
  const StoreOptions keep{.keep_legacy_files = true};
  writeLooseKeyPair();
  ASSERT_TRUE(loadOrMigrate("dev-1", keep));
  EXPECT_TRUE(exists("bundle.dpapi"));
  EXPECT_TRUE(exists("cert.pem"));
  EXPECT_TRUE(exists("key.pem"));

  // The next load comes from the store, not from the loose files.
  write("cert.pem", "changed after migration");
  auto again = loadOrMigrate("dev-1", keep);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Text(again->CertPEM), device_.PEM());
}

// Each row builds one state that cannot give a usable bundle. When there is no protected bundle,
// the message includes the open error of bundle.dpapi. A bundle that lacks its certificate or key
// fails without one, and every message ends in the login hint. A bundle saved only in the file
// store is not found while the protected store is selected.
TEST_F(Migration, ReportsTheStoreFailureWhenNothingCanBeLoaded) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", [] {}, loadCertError()},
      {"only key.pem", [this] { write("key.pem", device_.key.PEM()); }, loadCertError()},
      {"only cert.pem", [this] { write("cert.pem", device_.PEM()); }, loadCertError()},
      {"bundle without certificate",
       [this] {
         Bundle b = bundleFor("dev-1");
         b.CertPEM = "";
         ASSERT_TRUE(DPAPIStore().Save(b));
       },
       std::string("load cert") + kLoginHint},
      {"bundle without key",
       [this] {
         Bundle b = bundleFor("dev-1");
         b.KeyPEM = std::nullopt;
         ASSERT_TRUE(DPAPIStore().Save(b));
       },
       std::string("load cert") + kLoginHint},
      {"bundle of another device", [this] { ASSERT_TRUE(DPAPIStore().Save(bundleFor("dev-2"))); },
       std::string("load cert (keystore device mismatch)") + kLoginHint},
      {"bundle in the store that is not selected",
       [this] { ASSERT_TRUE(FileStore().Save(bundleFor("dev-1"))); }, loadCertError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture home, so the folder is cleared before each setup.
    fs::remove_all(certs());
    c.setup();
    auto loaded = loadOrMigrate("dev-1", {});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), c.error);
  }
}

// A bundle that cannot be unprotected does not stop the load. The loose files are used instead,
// and migration overwrites the bad bundle, so a later Load succeeds and cert.pem is gone.
TEST_F(Migration, ADamagedBundleFallsBackToLooseFiles) {
  write("bundle.dpapi", "damaged beyond repair, and longer than a nonce and tag");
  writeLooseKeyPair();
  auto loaded = loadOrMigrate("dev-1", {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Text(loaded->KeyPEM), device_.key.PEM());
  // The migration replaced the damaged file with a good one.
  auto stored = DPAPIStore().Load("dev-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_FALSE(exists("cert.pem"));
}

}  // namespace
}  // namespace vonra::keystore
