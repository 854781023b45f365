// What the stores owe to POSIX: owner-only modes whatever the umask, a
// failed write (the disk full) that leaves the old bundle, the home folder
// from HOME, and the data protection key file of this platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "fixture.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"
#include "store_fixture.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_P(EachStore, SavesOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  auto r = store().Save(bundleFor("dev-1"));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(mode(file(name())), 0600u);
  EXPECT_EQ(mode(certs()), 0700u);
  EXPECT_EQ(mode(home_.Home() / ".vonra"), 0700u);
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

TEST_F(Stores, NeedAHomeFolder) {
  home_.Unset("HOME");
  auto loaded = DPAPIStore().Load("");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "home dir: $HOME is not defined");
}

TEST_F(Stores, SaveBundleKeepsLooseFilesWhenTheSaveFails) {
  write("cert.pem", "old");
  // A damaged data protection key makes the protected save fail.
  fs::create_directories(home_.ConfigHome() / "vonraio");
  std::ofstream(home_.ConfigHome() / "vonraio" / "protect.key") << "short";
  auto r = SaveBundle(bundleFor("dev-1"), {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("CryptProtectData: "));
  EXPECT_TRUE(exists("cert.pem"));
  EXPECT_FALSE(exists("bundle.dpapi"));
}

}  // namespace
}  // namespace vonra::keystore
