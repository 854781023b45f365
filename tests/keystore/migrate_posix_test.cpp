// Migration meeting the POSIX data protection key: damaged, or replaced as
// another user's or machine's would be.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"
#include "migrate_fixture.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;

TEST_F(Migration, AFailedMigrationStillLoadsAndKeepsTheLooseFiles) {
  writeLooseKeyPair();
  fs::create_directories(home_.ConfigHome() / "vonraio");
  std::ofstream(home_.ConfigHome() / "vonraio" / "protect.key") << "damaged";
  auto loaded = loadOrMigrate("dev-1", {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Text(loaded->CertPEM), device_.PEM());
  EXPECT_TRUE(exists("cert.pem"));
  EXPECT_TRUE(exists("key.pem"));
  EXPECT_FALSE(exists("bundle.dpapi"));
}

TEST_F(Migration, ABundleFromAnotherKeyNeedsANewLogin) {
  ASSERT_TRUE(SaveBundle(bundleFor("dev-1"), {}));
  // Another user or machine: the same file, opened under a different key.
  fs::path key = home_.ConfigHome() / "vonraio" / "protect.key";
  std::ofstream(key, std::ios::trunc) << std::string(32, 'k');

  auto loaded = loadOrMigrate("dev-1", {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(),
            std::string("load cert (CryptUnprotectData: the data was protected under another key "
                        "or is damaged)") +
                kLoginHint);
}

}  // namespace
}  // namespace vonra::keystore
