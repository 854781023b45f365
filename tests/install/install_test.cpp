#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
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

TEST(UndoChanges, PutsTheFolderBackAsTheRunFoundIt) {
  // A run that replaced the programs of an installation, or put them into a
  // folder it made, and then failed at a later step.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "over an installation" : "into a new folder");
    support::TempHome home;
    const fs::path source = home.Root() / "new";
    const fs::path dir = home.Root() / "vonraio";
    std::ofstream(source, std::ios::binary) << "new program";
    Changes changes;
    changes.made_dir = !installed;
    fs::create_directories(dir);
    if (installed) std::ofstream(dir / "vonra", std::ios::binary) << "old program";
    for (const char* name : {"vonra", "vonrad"}) {
      changes.written.push_back({dir / name, fs::exists(dir / name)});
      ASSERT_TRUE(copyFile(source, dir / name));
    }
    EXPECT_EQ(ReadText(dir / "vonra"), "new program");

    undoChanges(dir, changes);
    if (installed) {
      EXPECT_EQ(ReadText(dir / "vonra"), "old program");
      EXPECT_FALSE(fs::exists(dir / "vonrad")) << "it was not there before";
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    } else {
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

TEST(KeepChanges, LeavesTheNewProgramsAndNothingOfTheOld) {
  support::TempHome home;
  const fs::path dir = home.Root() / "vonraio";
  fs::create_directories(dir);
  std::ofstream(home.Root() / "new", std::ios::binary) << "new program";
  std::ofstream(dir / "vonra", std::ios::binary) << "old program";
  Changes changes;
  changes.written.push_back({dir / "vonra", true});
  ASSERT_TRUE(copyFile(home.Root() / "new", dir / "vonra"));
  keepChanges(dir, changes);
  EXPECT_EQ(ReadText(dir / "vonra"), "new program");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(RemoveInstallation, RemovesWhatInstallPutThereAndNothingElse) {
  support::TempHome home;
  const fs::path dir = home.Root() / "vonraio";
  auto fill = [&] {
    fs::create_directories(dir);
    for (const char* name : {"vonra", "vonrad", "vonra.old", ".vonrad.tmp-Ab12Cd"})
      std::ofstream(dir / name) << "x";
  };
  fill();
  ASSERT_TRUE(removeInstallation(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(removeInstallation(dir)) << "nothing installed";

  // A file of the user's own keeps the folder, and the user learns why.
  fill();
  std::ofstream(dir / "notes.txt") << "mine";
  auto kept = removeInstallation(dir);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(),
            "kept " + dir.string() + ": it holds files that are not vonraio's");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(ReadText(dir / "notes.txt"), "mine");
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

TEST(IsStaleUninstallCopy, OnlyThisUsersOwnOldCopiesByTheirExactName) {
  using std::chrono::seconds;
  struct Case {
    TempEntry entry;
    bool want;
  };
  const Case cases[] = {
      {{"vonra-uninstall-8412097.exe", true, true, seconds(3600)}, true},
      {{"vonra-uninstall-1.exe", true, true, kUninstallCopyMinAge}, true},
      // Just written: perhaps by an uninstall about to start it.
      {{"vonra-uninstall-8412097.exe", true, true, kUninstallCopyMinAge - seconds(1)}, false},
      // Another user's file in a shared temporary folder.
      {{"vonra-uninstall-8412097.exe", true, false, seconds(3600)}, false},
      // A folder or a link of that name.
      {{"vonra-uninstall-8412097.exe", false, true, seconds(3600)}, false},
      // Other names: the fixed name of earlier versions, other programs'
      // files, names that only look alike.
      {{"vonra-uninstall.exe", true, true, seconds(3600)}, false},
      {{"vonra-uninstall-.exe", true, true, seconds(3600)}, false},
      {{"vonra-uninstall-12ab.exe", true, true, seconds(3600)}, false},
      {{"vonra-uninstall-123.exe.txt", true, true, seconds(3600)}, false},
      {{"vonra-uninstall-123.EXE", true, true, seconds(3600)}, false},
      {{"VONRA-~1.EXE", true, true, seconds(3600)}, false},
      {{"vonra-task-123.xml", true, true, seconds(3600)}, false},
      {{"x-vonra-uninstall-123.exe", true, true, seconds(3600)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name + (c.entry.plain_file ? " file" : " not a file") +
                 (c.entry.own ? " own" : " another's") + " age " +
                 std::to_string(c.entry.age.count()));
    EXPECT_EQ(isStaleUninstallCopy(c.entry), c.want);
  }
}

TEST(CommandLink, PointsIntoTheInstallationFolderOnlyWhereTheUserKeepsCommands) {
  support::TempHome home;
  const fs::path dir = home.Root() / "install";
  const fs::path bin = home.Home() / ".local" / "bin";
  auto none = linkCommand(dir);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->path.empty()) << "no ~/.local/bin: no link";

  fs::create_directories(bin);
  auto link = linkCommand(dir);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path, bin / "vonra");
  EXPECT_FALSE(link->left_alone);
  EXPECT_EQ(fs::read_symlink(bin / "vonra"), dir / "vonra");
  auto again = linkCommand(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, bin / "vonra") << "made again: the same";
  EXPECT_FALSE(again->left_alone);
  unlinkCommand(dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "vonra")));
}

TEST(CommandLink, TheUsersOwnCommandIsLeftAloneBothWays) {
  // What may already be at ~/.local/bin/vonra that install did not make.
  struct Case {
    std::string what;
    std::function<void(const fs::path& link, const fs::path& home)> make;
  };
  const Case cases[] = {
      {"a link to the user's own build",
       [](const fs::path& link, const fs::path& home) {
         fs::create_directories(home / "src/vonra/build");
         std::ofstream(home / "src/vonra/build/vonra") << "#!/bin/sh\n";
         fs::create_symlink(home / "src/vonra/build/vonra", link);
       }},
      {"a link that leads nowhere",
       [](const fs::path& link, const fs::path& home) {
         fs::create_symlink(home / "gone/vonra", link);
       }},
      {"a link to another program in the installation folder",
       [](const fs::path& link, const fs::path& home) {
         fs::create_symlink(home / "install/vonrad", link);
       }},
      {"a script",
       [](const fs::path& link, const fs::path&) { std::ofstream(link) << "#!/bin/sh\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::TempHome home;
    const fs::path dir = home.Home() / "install";
    const fs::path link = home.Home() / ".local/bin/vonra";
    fs::create_directories(link.parent_path());
    c.make(link, home.Home());
    const auto before = fs::symlink_status(link).type();
    const std::string target = fs::is_symlink(link) ? fs::read_symlink(link).string() : "";
    const std::string text = ReadText(link);

    auto made = linkCommand(dir);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, link);
    EXPECT_TRUE(made->left_alone);
    unlinkCommand(dir);
    ASSERT_EQ(fs::symlink_status(link).type(), before);
    EXPECT_EQ(fs::is_symlink(link) ? fs::read_symlink(link).string() : "", target);
    EXPECT_EQ(ReadText(link), text);
  }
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
