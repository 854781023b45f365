// Owner-only files that another program fills (ssh's known hosts), on a real
// file system in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "base/file.h"
#include "support/temp_home.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

fs::perms modeOf(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

std::string contentOf(const fs::path& p) {
  auto text = ReadFile(p);
  return text ? *text : "<" + text.error().Message() + ">";
}

TEST(EnsureOwnerOnlyFile, CreatesMissingFilesAndTightensOpenOnes) {
  support::TempHome scratch;
  const fs::path dir = scratch.Root();
  constexpr auto kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    std::string name;
    std::optional<fs::perms> existing;  // none: no file yet
    fs::perms want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, kOwnerRW},
      {"readable by all", fs::perms(0644), kOwnerRW},
      {"writable by the group", fs::perms(0660), kOwnerRW},
      {"owner-only already", kOwnerRW, kOwnerRW},
      {"owner read-only", fs::perms::owner_read, fs::perms::owner_read},
  };
  // Whatever the umask: a permissive one must not open a new file up.
  const mode_t old_umask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / ("known_hosts-" + std::to_string(&c - cases));
    if (c.existing) {
      std::ofstream(file) << "host ssh-ed25519 AAAA\n";
      fs::permissions(file, *c.existing, fs::perm_options::replace);
    }
    ASSERT_TRUE(EnsureOwnerOnlyFile(file));
    EXPECT_EQ(modeOf(file), c.want);
    EXPECT_EQ(contentOf(file), c.existing ? "host ssh-ed25519 AAAA\n" : "");
  }
  ::umask(old_umask);
}

// A link in the folder is not followed: neither the file it names nor a
// file at its dangling target is touched or made.
TEST(EnsureOwnerOnlyFile, LeavesSymbolicLinksAlone) {
  support::TempHome scratch;
  const fs::path dir = scratch.Root();
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::permissions(elsewhere, fs::perms(0644), fs::perm_options::replace);
  fs::create_symlink(elsewhere, dir / "to-file");
  fs::create_symlink(dir / "nothing-here", dir / "dangling");

  ASSERT_TRUE(EnsureOwnerOnlyFile(dir / "to-file"));
  EXPECT_EQ(modeOf(elsewhere), fs::perms(0644));
  EXPECT_EQ(contentOf(elsewhere), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "to-file"));

  ASSERT_TRUE(EnsureOwnerOnlyFile(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "nothing-here")) << "created a file through a dangling link";
}

TEST(EnsureOwnerOnlyFile, FailsWithThePathWhenTheFolderIsMissing) {
  support::TempHome scratch;
  const fs::path file = scratch.Root() / "no-such-folder" / "known_hosts";
  auto r = EnsureOwnerOnlyFile(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create " + file.string() + ": no such file or directory");
}

}  // namespace
}  // namespace vonra
