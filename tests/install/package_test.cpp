// Whether a program came with a Debian package, by dpkg's lists of files:
// cases of a list's text, then the real database of this machine.
#include "install/package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "support/temp_home.h"

namespace vonra::install {
namespace {

namespace fs = std::filesystem;

TEST(PackageList, NamesAProgramOnlyOnALineOfItsOwn) {
  const std::string list =
      "/.\n/usr\n/usr/bin\n/usr/bin/vonra\n/usr/bin/vonrad\n/usr/share/man/man1/vonra.1.gz\n";
  struct Case {
    std::string program;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/vonra", true},
      {"/usr/bin/vonrad", true},
      {"/usr/bin/vonra-devstack", false},  // a longer name on no line
      {"/usr/bin/von", false},             // a line's beginning
      {"/usr/local/bin/vonra", false},
      {"/home/me/.local/share/vonraio/vonra", false},
      {"usr/bin/vonra", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(listsFile(list, c.program), c.listed);
  }
  EXPECT_TRUE(listsFile("/usr/bin/vonra", "/usr/bin/vonra")) << "a last line without its end";
  EXPECT_FALSE(listsFile("", "/usr/bin/vonra"));
}

TEST(PackageList, ReadsTheListsOfADatabase) {
  support::TempHome home;
  const fs::path database = home.Root() / "info";
  ASSERT_TRUE(MakeDirs(database, fs::perms::owner_all));
  const fs::path bin = home.Root() / "bin";
  ASSERT_TRUE(MakeDirs(bin, fs::perms::owner_all));
  ASSERT_TRUE(WriteFileAtomic(bin / "vonra", "", fs::perms::owner_all));
  // The list names the program through a linked folder, as /bin/x where /bin
  // leads to /usr/bin.
  fs::create_directory_symlink(bin, home.Root() / "linked-bin");
  ASSERT_TRUE(WriteFileAtomic(database / "vonra.list",
                              (home.Root() / "linked-bin" / "vonra").string() + "\n",
                              fs::perms::owner_all));
  EXPECT_TRUE(ownedBy(fs::canonical(bin / "vonra"), "vonra", database));
  EXPECT_FALSE(ownedBy(fs::canonical(bin / "vonra"), "other", database)) << "no such list";
  EXPECT_FALSE(ownedBy(home.Root() / "vonrad", "vonra", database));
}

// This machine's own dpkg database: the files of its packages are theirs,
// a test program is nobody's, and neither is anything of the vonra
// package unless it is installed here.
TEST(PackageList, ReadsThisMachinesDpkgDatabase) {
  const fs::path database(kPackageDatabase);
  if (!fs::exists(database / "dpkg.list")) GTEST_SKIP() << "no dpkg database here";
  EXPECT_TRUE(ownedBy(fs::canonical("/usr/bin/dpkg"), "dpkg", database));
  // dash lists /bin/dash; a merged /usr makes it /usr/bin/dash.
  EXPECT_TRUE(ownedBy(fs::canonical("/bin/dash"), "dash", database));
  EXPECT_FALSE(ownedBy(fs::canonical("/usr/bin/dpkg"), "dash", database));
  EXPECT_FALSE(ownedBy(fs::canonical("/proc/self/exe"), "dpkg", database));
  EXPECT_EQ(Packaged(), fs::exists(database / "vonra.list") &&
                            ownedBy(fs::canonical("/proc/self/exe"), "vonra", database));
}

}  // namespace
}  // namespace vonra::install
