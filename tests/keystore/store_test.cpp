/*
 * Runs the same save, load and delete checks against both FileStore and DPAPIStore through the
 * bool-parameterised EachStore fixture. The Stores tests then cover cases for one store or for
 * SaveBundle. Every test works in the fixture's credential folder, uses bundleFor for real device
 * material, and checks both the returned result and the files left on disk. Plain storage must
 * equal marshalBundle output exactly, while the protected file must not show its JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "fixture.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"
#include "store_fixture.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The bool parameter picks the store, and the name generator labels the runs File and DPAPI
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Keystore, EachStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "DPAPI"; });

// RelayPEM set to "" is saved without a relayPem key and loads back as empty text; the other three
// fields must compare exactly.
TEST_P(EachStore, SavesAndLoadsBack) {
  Bundle saved = bundleFor("dev-1");
  saved.RelayPEM = "";
  auto r = store().Save(saved);
  ASSERT_TRUE(r) << r.error().Message();

  std::string content = read(name());
  auto json = marshalBundle(saved);
  ASSERT_TRUE(json);
  if (plain()) {
    EXPECT_EQ(content, *json);
  } else {
    EXPECT_EQ(content.find("deviceId"), std::string::npos) << "the JSON must not show in the clear";
    EXPECT_EQ(content.find("PRIVATE KEY"), std::string::npos);
  }
  // Nothing but the bundle is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(certs()), fs::directory_iterator()), 1);

  auto loaded = store().Load("dev-1");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->DeviceID, "dev-1");
  EXPECT_EQ(loaded->CertPEM, saved.CertPEM);
  EXPECT_EQ(loaded->KeyPEM, saved.KeyPEM);
  EXPECT_EQ(loaded->CAPEM, saved.CAPEM);
  EXPECT_EQ(Text(loaded->RelayPEM), "");
}

// The rows run in order in one folder, each Save overwriting the last. The match is exact and
// case-sensitive, but an empty wanted ID or an empty stored ID skips the check.
TEST_P(EachStore, RefusesABundleOfAnotherDevice) {
  struct Case {
    const char* stored;
    const char* wanted;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"dev-a", "dev-a", true}, {"dev-a", "dev-b", false}, {"dev-a", "DEV-A", false},
      {"dev-a", "", true},      {"", "dev-b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.wanted);
    ASSERT_TRUE(store().Save(bundleFor(c.stored)));
    auto loaded = store().Load(c.wanted);
    EXPECT_EQ(loaded.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(loaded.error().Message(), "keystore device mismatch");
      EXPECT_TRUE(loaded.error().Is(kDeviceMismatch));
    }
  }
}

// A missing file reports the open error with the full path. A damaged file fails in the store's
// own decoding step: JSON parsing for the plain store, unprotecting for the protected one.
TEST_P(EachStore, ReportsAMissingOrDamagedFile) {
  auto missing = store().Load("dev-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + file(name()).string() + ": " + support::NoSuchFileText());

  write(name(), plain() ? R"({"deviceId":"dev-1","certPem":"YQ)" : "\x01\x02 not protected");
  auto damaged = store().Load("dev-1");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().Message(), plain() ? StartsWith("unexpected end of JSON input")
                                                 : StartsWith("CryptUnprotectData: "));
}

// Delete removes the store's file whatever device ID it is given and leaves loose PEM files alone.
// Deleting a second time fails with the filesystem's error text.
TEST_P(EachStore, DeleteRemovesOnlyItsOwnFile) {
  ASSERT_TRUE(store().Save(bundleFor("dev-1")));
  write("cert.pem", "loose");
  ASSERT_TRUE(store().Delete("another device"));
  EXPECT_FALSE(exists(name()));
  EXPECT_TRUE(exists("cert.pem"));
  auto again = store().Delete("dev-1");
  ASSERT_FALSE(again);
  // Through std::filesystem, which words it the same everywhere.
  EXPECT_THAT(again.error().Message(), EndsWith(name() + ": no such file or directory"));
}

// A zero-length protected file is rejected, with its path, before any attempt to unprotect it.
TEST_F(Stores, AnEmptyProtectedFileIsRefusedBeforeUnprotecting) {
  write("bundle.dpapi", "");
  auto loaded = DPAPIStore().Load("");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), file("bundle.dpapi").string() + " is empty");
}

// Writing .vonra as a regular file makes folder creation fail, and Save reports the mkdir error
// for that path.
TEST_F(Stores, PassOnAFailureToCreateTheFolder) {
  // .vonra is a file, so the credential folder cannot be made inside it.
  { std::ofstream(home_.Home() / ".vonra") << "not a folder"; }
  auto saved = FileStore().Save(bundleFor("dev-1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(),
            "mkdir " + (home_.Home() / ".vonra").string() + ": not a directory");
}

// After a successful save, only the four legacy names are removed, and only when keep_legacy_files
// is false; other .pem files stay. The loop rewrites the loose files on each pass, so both
// settings start from the same state.
TEST_F(Stores, SaveBundleRemovesLooseFilesUnlessAskedToKeepThem) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    for (const char* loose : {"cert.pem", "key.pem", "ca.pem", "relay.pem"})
      write(loose, "old");
    write("other.pem", "not ours");

    auto r = SaveBundle(bundleFor("dev-1"), {.keep_legacy_files = keep});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(exists("bundle.dpapi"));
    for (const char* loose : {"cert.pem", "key.pem", "ca.pem", "relay.pem"}) {
      EXPECT_EQ(exists(loose), keep) << loose;
    }
    EXPECT_TRUE(exists("other.pem"));
  }
}

// plain_file sends SaveBundle to the file store, and no protected file is created.
TEST_F(Stores, SaveBundleWritesToTheSelectedStore) {
  ASSERT_TRUE(SaveBundle(bundleFor("dev-1"), {.plain_file = true}));
  EXPECT_TRUE(exists("bundle.json"));
  EXPECT_FALSE(exists("bundle.dpapi"));
  EXPECT_TRUE(FileStore().Load("dev-1"));
}

}  // namespace
}  // namespace vonra::keystore
