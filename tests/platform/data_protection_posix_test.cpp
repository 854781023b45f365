#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/data_protection.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using support::ReadText;

void writeFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DataProtection : public ::testing::Test {
 protected:
  fs::path keyDir() const { return home_.ConfigHome() / "vonraio"; }
  fs::path keyFile() const { return keyDir() / "protect.key"; }

  support::TempHome home_;
};

TEST_F(DataProtection, FirstProtectMakesAnOwnerOnlyKeyWhateverTheUmask) {
  mode_t old = ::umask(0);
  auto blob = Protect("x");
  ::umask(old);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(ReadText(keyFile()).size(), 32u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(keyDir()), 0700u);
  EXPECT_EQ(modeOf(home_.ConfigHome()), 0700u);
  // Nothing else is left behind (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(keyDir()), fs::directory_iterator()), 1);
  // The key lives outside the folder it protects.
  EXPECT_FALSE(fs::exists(home_.Home() / ".vonra"));
}

TEST_F(DataProtection, KeepsUsingTheKeyThatIsThere) {
  ASSERT_TRUE(Protect("one"));
  std::string key = ReadText(keyFile());
  auto blob = Protect("two");
  ASSERT_TRUE(blob);
  EXPECT_EQ(ReadText(keyFile()), key);
  EXPECT_EQ(Unprotect(*blob).value_or(""), "two");
}

TEST_F(DataProtection, UnprotectNeverMakesAKey) {
  auto got = Unprotect(std::string(64, 'a'));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("CryptUnprotectData: open "));
  EXPECT_THAT(got.error().Message(), HasSubstr("no such file or directory"));
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_FALSE(fs::exists(keyDir()));
}

TEST_F(DataProtection, DataSealedUnderAnotherKeyDoesNotOpen) {
  auto blob = Protect("credentials");
  ASSERT_TRUE(blob);
  // Another user or machine: a different key in the same place.
  fs::remove(keyFile());
  ASSERT_TRUE(Protect("other"));
  ASSERT_NE(ReadText(keyFile()).size(), 0u);

  auto got = Unprotect(*blob);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "CryptUnprotectData: the data was protected under another key or is damaged");
}

TEST_F(DataProtection, DeletingTheKeyLeavesNothingItSealedOpenAndSparesOtherFiles) {
  auto blob = Protect("credentials");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(DeleteProtectionKey());
  EXPECT_FALSE(fs::exists(keyDir())) << "the folder held only the key";
  EXPECT_FALSE(Unprotect(*blob));
  EXPECT_TRUE(DeleteProtectionKey()) << "no key is success";

  // A file of the user's own beside the key stays, and its folder with it.
  ASSERT_TRUE(Protect("again"));
  writeFile(keyDir() / "notes.txt", "mine");
  ASSERT_TRUE(DeleteProtectionKey());
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(ReadText(keyDir() / "notes.txt"), "mine");
}

TEST_F(DataProtection, DamagedDataDoesNotOpen) {
  auto sealed = Protect("credentials");
  ASSERT_TRUE(sealed);
  const std::string blob = *sealed;
  auto flip = [&](size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    std::string blob;
    const char* error;
  };
  const char* kAuth = "CryptUnprotectData: the data was protected under another key or is damaged";
  const char* kShort = "CryptUnprotectData: protected data is too short";
  const std::vector<Case> cases = {
      {"nonce changed", flip(0), kAuth},
      {"ciphertext changed", flip(12), kAuth},
      {"tag changed", flip(blob.size() - 1), kAuth},
      {"truncated by one", blob.substr(0, blob.size() - 1), kAuth},
      {"extended by one", blob + "x", kAuth},
      {"shorter than nonce and tag", blob.substr(0, 27), kShort},
      {"empty", "", kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unprotect(c.blob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(DataProtection, ADamagedKeyFileIsReportedNotReplaced) {
  fs::create_directories(keyDir());
  writeFile(keyFile(), "short");
  auto got = Protect("x");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("CryptProtectData: data protection key "));
  EXPECT_THAT(got.error().Message(), HasSubstr("is damaged"));
  EXPECT_EQ(ReadText(keyFile()), "short");
}

TEST_F(DataProtection, FindsTheKeyUnderHomeWithoutAnAbsoluteXdgConfigHome) {
  for (const char* xdg : {"", "relative/config"}) {
    SCOPED_TRACE(xdg);
    home_.Set("XDG_CONFIG_HOME", xdg);
    ASSERT_TRUE(Protect("x"));
    EXPECT_TRUE(fs::exists(home_.Home() / ".config" / "vonraio" / "protect.key"));
    EXPECT_FALSE(fs::exists("relative"));
  }
}

TEST_F(DataProtection, SaversRacingOnAFreshAccountEndWithOneKey) {
  constexpr int kSavers = 8;
  std::vector<std::string> blobs(kSavers);
  std::vector<std::string> errors(kSavers);
  {
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] {
        auto blob = Protect("bundle " + std::to_string(i));
        if (blob) {
          blobs[i] = *blob;
        } else {
          errors[i] = blob.error().Message();
        }
      });
    }
  }
  for (int i = 0; i < kSavers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(errors[i], "");
    EXPECT_EQ(Unprotect(blobs[i]).value_or("<failed>"), "bundle " + std::to_string(i));
  }
}

}  // namespace
}  // namespace vonra::platform
