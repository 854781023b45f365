#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "config/config.h"
#include "config/config_fixture.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(ConfigTest, FolderAndFileAreOwnerOnlyWhateverTheUmask) {
  // A umask that would leave the owner without write access: the modes are
  // set exactly all the same.
  Umask mask(0277);
  const fs::path nested = home_.Home() / "nested" / "profile";  // missing parents too
  home_.Set("HOME", nested.string());
  ASSERT_FALSE(Load());
  ASSERT_TRUE(fs::is_directory(nested / ".vonra"));
  EXPECT_EQ(mode(nested / ".vonra"), 0700u);

  home_.Set("HOME", home_.Home().string());
  ASSERT_TRUE(Save({"d", "o", "https://c", "r:7443"}));
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(mode(dir()), 0700u);
  ASSERT_TRUE(Save({"d2", "org", "https://c", "r:7443"}));
  EXPECT_EQ(mode(file()), 0600u);
}

TEST_F(ConfigTest, HomeAndFolderProblemsFailEveryOperation) {
  home_.Unset("HOME");
  EXPECT_EQ(Dir().error().Message(), "home dir: $HOME is not defined");
  EXPECT_EQ(Load().error().Message(), "home dir: $HOME is not defined");
  EXPECT_EQ(Save({}).error().Message(), "home dir: $HOME is not defined");

  home_.Set("HOME", home_.Home().string());
  std::ofstream(dir()) << "not a folder";
  const std::string want = "mkdir " + dir().string() + ": not a directory";
  EXPECT_EQ(Load().error().Message(), want);
  EXPECT_EQ(Save({}).error().Message(), want);
  EXPECT_EQ(support::ReadText(dir()), "not a folder");
}

// A save that cannot complete must leave the previous enrollment readable.
TEST_F(ConfigTest, FailedSaveKeepsThePreviousFile) {
  Config old{"old-device", "org", "https://c", "r:7443"};
  ASSERT_TRUE(Save(old));
  const std::string before = support::ReadText(file());
  Config next{std::string(4096, 'n'), "org", "https://c", "r:7443"};

  {
    // The disk fills up part-way through the write: the file size limit
    // makes write(2) fail with EFBIG, even for root.
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = Save(next);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "write " + file().string() + ": file too large");
    EXPECT_EQ(support::ReadText(file()), before);
    EXPECT_EQ(*Load(), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1)
        << "the temporary file is removed";
  }

  if (::geteuid() != 0) {  // root writes into read-only folders
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = Save(next);
    fs::permissions(dir(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "open " + file().string() + ": permission denied");
    EXPECT_EQ(support::ReadText(file()), before);
  }
}

}  // namespace
}  // namespace vonra::config
