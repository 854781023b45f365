#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>

#include "fixture.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Stores : public KeystoreTest {};

TEST_F(Stores, OnlyTheExactValueFileSelectsThePlainFile) {
  struct Case {
    std::optional<std::string> value;
    bool file;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},      {"file", true},   {"File", false},
      {"FILE", false},       {"files", false}, {" file", false}, {"dpapi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      home_.Set("VONRA_KEYSTORE", *c.value);
    } else {
      home_.Unset("VONRA_KEYSTORE");
    }
    const Store& store = Default();
    EXPECT_EQ(dynamic_cast<const FileStore*>(&store) != nullptr, c.file);
    EXPECT_EQ(dynamic_cast<const DPAPIStore*>(&store) != nullptr, !c.file);
  }
}

// Both stores behave alike apart from what is in the file.
class EachStore : public KeystoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool plain() const { return GetParam(); }
  const Store& store() const {
    if (plain()) return file_store_;
    return dpapi_store_;
  }
  std::string name() const { return plain() ? "bundle.json" : "bundle.dpapi"; }

  FileStore file_store_;
  DPAPIStore dpapi_store_;
};

INSTANTIATE_TEST_SUITE_P(Keystore, EachStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "DPAPI"; });

TEST_P(EachStore, SavesOwnerOnlyAndLoadsBack) {
  mode_t old = ::umask(0);
  Bundle saved = bundleFor("dev-1");
  saved.RelayPEM = "";
  auto r = store().Save(saved);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(mode(file(name())), 0600u);
  EXPECT_EQ(mode(certs()), 0700u);
  EXPECT_EQ(mode(home_.Home() / ".vonra"), 0700u);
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

TEST_P(EachStore, AFailedSaveKeepsThePreviousBundle) {
  ASSERT_TRUE(store().Save(bundleFor("old")));
  const std::string before = read(name());

  // The new bundle is larger than the file size limit, so writing it fails
  // part-way (EFBIG even for root). Writing in place would have truncated the
  // old bundle by then.
  Bundle big = bundleFor("new");
  big.CAPEM = std::string(256 * 1024, 'x');
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store().Save(big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("file too large"));
  EXPECT_EQ(read(name()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(certs()), fs::directory_iterator()), 1)
      << "the temporary file is removed";
  auto loaded = store().Load("");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->DeviceID, "old");
}

TEST_P(EachStore, ReportsAMissingOrDamagedFile) {
  auto missing = store().Load("dev-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + file(name()).string() + ": no such file or directory");

  write(name(), plain() ? R"({"deviceId":"dev-1","certPem":"YQ)" : "\x01\x02 not protected");
  auto damaged = store().Load("dev-1");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().Message(), plain() ? StartsWith("unexpected end of JSON input")
                                                 : StartsWith("CryptUnprotectData: "));
}

TEST_P(EachStore, DeleteRemovesOnlyItsOwnFile) {
  ASSERT_TRUE(store().Save(bundleFor("dev-1")));
  write("cert.pem", "loose");
  ASSERT_TRUE(store().Delete("another device"));
  EXPECT_FALSE(exists(name()));
  EXPECT_TRUE(exists("cert.pem"));
  auto again = store().Delete("dev-1");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), EndsWith(name() + ": no such file or directory"));
}

TEST_F(Stores, AnEmptyProtectedFileIsRefusedBeforeUnprotecting) {
  write("bundle.dpapi", "");
  auto loaded = DPAPIStore().Load("");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), file("bundle.dpapi").string() + " is empty");
}

TEST_F(Stores, NeedAHomeFolder) {
  home_.Unset("HOME");
  auto loaded = DPAPIStore().Load("");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "home dir: $HOME is not defined");
}

TEST_F(Stores, PassOnAFailureToCreateTheFolder) {
  // .vonra is a file, so the credential folder cannot be made inside it.
  { std::ofstream(home_.Home() / ".vonra") << "not a folder"; }
  auto saved = FileStore().Save(bundleFor("dev-1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(),
            "mkdir " + (home_.Home() / ".vonra").string() + ": not a directory");
}

TEST_F(Stores, SaveBundleRemovesLooseFilesUnlessAskedToKeepThem) {
  for (const char* keep : {"", "1"}) {
    SCOPED_TRACE(std::string("VONRA_KEYSTORE_KEEP_FILES=") + keep);
    home_.Set("VONRA_KEYSTORE_KEEP_FILES", keep);
    for (const char* loose : {"cert.pem", "key.pem", "ca.pem", "relay.pem"})
      write(loose, "old");
    write("other.pem", "not ours");

    auto r = SaveBundle(bundleFor("dev-1"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(exists("bundle.dpapi"));
    for (const char* loose : {"cert.pem", "key.pem", "ca.pem", "relay.pem"}) {
      EXPECT_EQ(exists(loose), *keep != '\0') << loose;
    }
    EXPECT_TRUE(exists("other.pem"));
  }
}

TEST_F(Stores, SaveBundleKeepsLooseFilesWhenTheSaveFails) {
  write("cert.pem", "old");
  // A damaged data protection key makes the protected save fail.
  fs::create_directories(home_.ConfigHome() / "vonraio");
  std::ofstream(home_.ConfigHome() / "vonraio" / "protect.key") << "short";
  auto r = SaveBundle(bundleFor("dev-1"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("CryptProtectData: "));
  EXPECT_TRUE(exists("cert.pem"));
  EXPECT_FALSE(exists("bundle.dpapi"));
}

}  // namespace
}  // namespace vonra::keystore
