#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::install {
namespace {

namespace fs = std::filesystem;

using support::ReadText;

TEST(CopyFile, ReplacesTheProgramWholeAndExecutable) {
  support::TempHome home;
  const fs::path source = home.Root() / "new";
  const fs::path target = home.Root() / "vonra";
  std::ofstream(source, std::ios::binary) << "new program";
  std::ofstream(target, std::ios::binary) << "old program, running";
  // A process that holds the old file open (as a running program does)
  // keeps reading the old bytes; the path names the new ones.
  std::ifstream running(target, std::ios::binary);
  ASSERT_TRUE(copyFile(source, target));
  EXPECT_EQ(ReadText(target), "new program");
  std::ostringstream old;
  old << running.rdbuf();
  EXPECT_EQ(old.str(), "old program, running");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto missing = copyFile(home.Root() / "nope", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("read " + (home.Root() / "nope").string() + ": ", 0),
            0u);
}

TEST(SweepReplaced, DeletesOnlyFilesMovedAside) {
  support::TempHome home;
  const fs::path dir = home.Root() / "install";
  fs::create_directories(dir);
  for (const char* name : {"vonra.exe.old", "vonrad.exe.old", ".old", "vonra.exe", "keep.OLD"})
    std::ofstream(dir / name) << "x";
  sweepReplaced(dir);
  EXPECT_FALSE(fs::exists(dir / "vonra.exe.old"));
  EXPECT_FALSE(fs::exists(dir / "vonrad.exe.old"));
  EXPECT_TRUE(fs::exists(dir / ".old")) << "a name of four characters is no moved-aside file";
  EXPECT_TRUE(fs::exists(dir / "vonra.exe"));
  EXPECT_TRUE(fs::exists(dir / "keep.OLD"));
  sweepReplaced(home.Root() / "missing");  // never fails
}

TEST(CommandLink, PointsIntoTheInstallationFolderOnlyWhereTheUserKeepsCommands) {
  support::TempHome home;
  const fs::path dir = home.Root() / "install";
  const fs::path bin = home.Home() / ".local" / "bin";
  auto none = linkCommand(dir);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no ~/.local/bin: no link";

  fs::create_directories(bin);
  auto link = linkCommand(dir);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, bin / "vonra");
  EXPECT_EQ(fs::read_symlink(bin / "vonra"), dir / "vonra");
  EXPECT_EQ(*linkCommand(dir), bin / "vonra") << "made again: the same";
  unlinkCommand(home.Root() / "elsewhere");
  EXPECT_TRUE(fs::is_symlink(bin / "vonra")) << "a link into another folder is not ours to remove";
  unlinkCommand(dir);
  EXPECT_FALSE(fs::exists(bin / "vonra"));

  std::ofstream(bin / "vonra") << "#!/bin/sh\n";  // the user's own file
  auto kept = linkCommand(dir);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(ReadText(bin / "vonra"), "#!/bin/sh\n");
}

TEST(ScheduleRemoval, DeletesTheFolderWithEverythingInIt) {
  support::TempHome home;
  const fs::path dir = home.Root() / "install";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "f") << "x";
  ASSERT_TRUE(scheduleRemoval(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(scheduleRemoval(dir)) << "a folder already gone";
}

}  // namespace
}  // namespace vonra::install
