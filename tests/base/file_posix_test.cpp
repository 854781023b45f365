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

// A path may carry a name from outside (an archive member's): an error shows
// it as it is when printable, and quoted otherwise, so that it never brings
// a terminal control or a line break along.
TEST(PathError, QuotesOnlyPathsThatAreNotPrintable) {
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"dir/vonra", "open dir/vonra: "},
      {"dir/日本", "open dir/日本: "},
      {"dir/\x1b]0;owned\x07", "open \"dir/\\x1b]0;owned\\a\": "},
      {"dir/a\nb", "open \"dir/a\\nb\": "},
      {"dir/\xff", "open \"dir/\\xff\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string message = PathError("open", fs::path(c.path), missing).Message();
    EXPECT_EQ(message.substr(0, c.want.size()), c.want);
  }
}

// A file made where others could have been first: never an existing name,
// never through a link (dangling or not), with exactly the mode asked for.
TEST(NewFile, CreatesOnlyWhatWasNotThere) {
  support::TempHome scratch;
  const fs::path dir = scratch.Root();
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "to-file");
  fs::create_symlink(dir / "nothing-here", dir / "dangling");
  std::ofstream(dir / "taken") << "keep";

  for (const char* name : {"to-file", "dangling", "taken"}) {
    SCOPED_TRACE(name);
    auto file = NewFile::Create(dir / name, fs::perms(0600));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), "open " + (dir / name).string() + ": file exists");
  }
  EXPECT_EQ(contentOf(victim), "keep");
  EXPECT_EQ(contentOf(dir / "taken"), "keep");
  EXPECT_FALSE(fs::exists(dir / "nothing-here")) << "created a file through a dangling link";

  const mode_t old_umask = ::umask(0);
  auto file = NewFile::Create(dir / "fresh", fs::perms(0640));
  ::umask(old_umask);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("new "));
  ASSERT_TRUE(file->Write("content"));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(contentOf(dir / "fresh"), "new content");
  EXPECT_EQ(modeOf(dir / "fresh"), fs::perms(0640));
}

TEST(MakeTempDir, MakesAFreshOwnerOnlyFolderWhateverTheUmask) {
  support::TempHome scratch;
  const fs::path tmp = scratch.Root() / "tmp";
  fs::create_directories(tmp);
  scratch.Set("TMPDIR", tmp.string());
  const mode_t old_umask = ::umask(0);
  auto first = MakeTempDir("vonra-update-");
  auto second = MakeTempDir("vonra-update-");
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*first, *second);
  for (const fs::path& dir : {*first, *second}) {
    EXPECT_EQ(dir.parent_path(), tmp);
    EXPECT_EQ(dir.filename().string().rfind("vonra-update-", 0), 0u) << dir;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    EXPECT_EQ(modeOf(dir), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace vonra
