// Whole files replaced, new files made, folders made: the same behaviour on
// every platform, on a real file system in a scratch folder.
#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/file_text.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;
constexpr auto kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNothingElse) {
  support::TempHome scratch;
  const fs::path dir = scratch.Root() / "dir";
  fs::create_directories(dir);
  const fs::path file = dir / "config.json";
  const std::string binary("line\r\nwith \0 NUL\n", 17);
  for (const std::string& content : {std::string(100000, 'a'), std::string("short"), binary}) {
    ASSERT_TRUE(WriteFileAtomic(file, content, kOwnerRW));
    EXPECT_EQ(support::ReadText(file), content);
    auto read = ReadFile(file);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, content);
  }
  EXPECT_EQ(entries(dir), 1u) << "no temporary file left";
}

TEST(WriteFileAtomic, FailsWithThePathWhenTheFolderIsMissing) {
  support::TempHome scratch;
  const fs::path file = scratch.Root() / "no-such-folder" / "config.json";
  auto r = WriteFileAtomic(file, "x", kOwnerRW);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("open " + file.string() + ": ", 0), 0u)
      << r.error().Message();
}

TEST(ReadFile, AMissingFileSaysSo) {
  support::TempHome scratch;
  const fs::path file = scratch.Root() / "missing";
  auto r = ReadFile(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + file.string() + ": " + support::NoSuchFileText());
}

TEST(WriteNewFile, MakesAFreshFileEachTime) {
  support::TempHome scratch;
  std::set<fs::path> made;
  for (int i = 0; i < 5; ++i) {
    auto path = WriteNewFile(scratch.Root(), "vonra-task-", ".xml", "<Task/>", kOwnerRW);
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(path->parent_path(), scratch.Root());
    EXPECT_EQ(path->filename().string().rfind("vonra-task-", 0), 0u);
    EXPECT_EQ(path->extension(), ".xml");
    EXPECT_EQ(support::ReadText(*path), "<Task/>");
    made.insert(*path);
  }
  EXPECT_EQ(made.size(), 5u);
}

TEST(MakeDirs, MakesMissingParentsAndRefusesAFileInTheWay) {
  support::TempHome scratch;
  const fs::path deep = scratch.Root() / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, fs::perms::owner_all));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep, fs::perms::owner_all)) << "existing folders are fine";

  std::ofstream(scratch.Root() / "file") << "x";
  auto r = MakeDirs(scratch.Root() / "file" / "sub", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "mkdir " + (scratch.Root() / "file").string() + ": not a directory");
}

TEST(EnsureOwnerOnlyFile, CreatesAMissingFileAndKeepsAnExistingOnesContent) {
  support::TempHome scratch;
  const fs::path file = scratch.Root() / "known_hosts";
  ASSERT_TRUE(EnsureOwnerOnlyFile(file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(support::ReadText(file), "");
  std::ofstream(file, std::ios::binary) << "host ssh-ed25519 AAAA\n";
  ASSERT_TRUE(EnsureOwnerOnlyFile(file));
  EXPECT_EQ(support::ReadText(file), "host ssh-ed25519 AAAA\n");
}

}  // namespace
}  // namespace vonra
