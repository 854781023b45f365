// The state folder holds the CA's key and the controls' key: it is made
// owner-only, a folder another user could read or fill is refused, and files
// are written in ways that a planted link cannot redirect. Real folders,
// real owners (as root, a folder is handed to `nobody`).
#include "state_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "state.h"
#include "support/temp_home.h"

namespace vonra::devstack {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

fs::perms modeOf(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

std::string contentOf(const fs::path& p) {
  auto text = ReadFile(p);
  return text ? *text : "<" + text.error().Message() + ">";
}

TEST(DevstackStateFolder, MissingFolderAndParentsAreMadeOwnerOnly) {
  support::TempHome env;
  const fs::path dir = env.Root() / "a" / "b" / "state";
  const mode_t old_umask = ::umask(022);  // what a login shell usually has
  auto state = State::Open(dir);
  ::umask(old_umask);
  ASSERT_TRUE(state) << state.error().Message();
  for (const fs::path& folder : {env.Root() / "a", env.Root() / "a" / "b", dir}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(modeOf(folder), fs::perms::owner_all);
  }
  for (const char* file : {"ca.pem", "ca-key.pem"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(modeOf(dir / file), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Refused as found: nothing is written into the folder and its mode is not
// changed behind the user's back.
TEST(DevstackStateFolder, FolderOpenToOthersIsRefused) {
  support::TempHome env;
  const fs::path root = env.Root();
  const fs::path own = root / "own";
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(own, root / "link-to-own");
  std::ofstream(root / "plain-file") << "x";

  struct Case {
    std::string name;
    fs::perms mode;    // of a fresh folder "dir"; ignored when `path` is set
    fs::path path;     // what --state names instead of "dir"
    std::string want;  // the error; empty: accepted
  };
  auto open_to_others = [](const fs::path& p, const char* mode) {
    return "state folder " + p.string() + " is open to other users (mode " + mode +
           ") \u2014 use a folder of your own with mode 0700, e.g. chmod 700 " + p.string();
  };
  const std::vector<Case> cases = {
      {"owner only", fs::perms::owner_all, {}, ""},
      {"readable by all", fs::perms(0755), {}, open_to_others(root / "dir", "0755")},
      {"usable by the group", fs::perms(0770), {}, open_to_others(root / "dir", "0770")},
      {"enterable by others", fs::perms(0701), {}, open_to_others(root / "dir", "0701")},
      {"link to an owner-only folder", {}, root / "link-to-own", ""},
      {"not a folder",
       {},
       root / "plain-file",
       "state folder " + (root / "plain-file").string() +
           " is not a folder \u2014 use a folder of your own with mode 0700, e.g. "
           "~/.vonra-devstack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = c.path;
    if (dir.empty()) {
      dir = root / "dir";
      fs::remove_all(dir);
      fs::create_directory(dir);
      fs::permissions(dir, c.mode, fs::perm_options::replace);
    }
    const fs::perms before = modeOf(dir);
    auto state = State::Open(dir);
    if (c.want.empty()) {
      EXPECT_TRUE(state) << state.error().Message();
      continue;
    }
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Message(), c.want);
    EXPECT_EQ(modeOf(dir), before);
    if (fs::is_directory(dir)) {
      EXPECT_TRUE(fs::is_empty(dir)) << "wrote into a refused folder";
    }
  }

  // A link is judged by the folder it names.
  fs::path open_folder = root / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms(0755), fs::perm_options::replace);
  fs::create_directory_symlink(open_folder, root / "link-to-open");
  auto through_link = CheckStateFolder(root / "link-to-open");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().Message(), open_to_others(root / "link-to-open", "0755"));
}

TEST(DevstackStateFolder, FolderOrLinkOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  support::TempHome env;
  const fs::path theirs = env.Root() / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const fs::path own = env.Root() / "own";
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path their_link = env.Root() / "their-link";
  fs::create_directory_symlink(own, their_link);
  ASSERT_EQ(::lchown(their_link.c_str(), kNobody, kNobody), 0);

  struct Case {
    fs::path dir;
    std::string want;
  };
  const Case cases[] = {
      {theirs, "state folder " + theirs.string() +
                   " belongs to another user (uid 65534) \u2014 use a folder of your own with "
                   "mode 0700, e.g. ~/.vonra-devstack"},
      {their_link, "state folder " + their_link.string() +
                       " is a symbolic link of another user (uid 65534), who can point it "
                       "elsewhere at any time \u2014 use a folder of your own with mode 0700, "
                       "e.g. ~/.vonra-devstack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto state = State::Open(c.dir);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Message(), c.want);
  }
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_TRUE(fs::is_empty(own));
}

// The old fixed temporary names, planted as links to a file elsewhere before
// the devstack writes: the file elsewhere keeps its content, and the
// folder's files are real files of their own.
TEST(DevstackStateFolder, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  support::TempHome env;
  const fs::path dir = env.Root() / "state";
  auto state = State::Open(dir);
  ASSERT_TRUE(state) << state.error().Message();
  const fs::path victim = env.Root() / "victim";
  std::ofstream(victim) << "precious";
  for (const char* name : {"tokens.json", "devices.json", "admin.token"}) {
    fs::create_symlink(victim, dir / ("." + std::string(name) + ".tmp"));
  }

  ASSERT_TRUE((*state)->CreateToken("org-a"));
  Device box;
  box.name = "box";
  box.org_id = "org-a";
  ASSERT_TRUE((*state)->AddDevice(box));
  ASSERT_TRUE((*state)->WriteFile("admin.token", "key\n"));

  EXPECT_EQ(contentOf(victim), "precious");
  for (const char* name : {"tokens.json", "devices.json", "admin.token"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
    EXPECT_EQ(modeOf(dir / name), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(contentOf(dir / "admin.token"), "key\n");
}

TEST(DevstackStateFolder, CAKeyIsNotReadThroughALink) {
  support::TempHome env;
  const fs::path dir = env.Root() / "state";
  ASSERT_TRUE(State::Open(dir));
  const fs::path elsewhere = env.Root() / "ca-key-elsewhere.pem";
  fs::rename(dir / "ca-key.pem", elsewhere);
  fs::create_symlink(elsewhere, dir / "ca-key.pem");
  auto again = State::Open(dir);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("load CA: open " + (dir / "ca-key.pem").string()));
  EXPECT_THAT(again.error().Message(), HasSubstr("symbolic link"));
}

}  // namespace
}  // namespace vonra::devstack
