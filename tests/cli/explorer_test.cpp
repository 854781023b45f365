#include "cli/explorer.h"

#include <gtest/gtest.h>

namespace vonra::cli {
namespace {

TEST(StartedByDoubleClick, OnlyExplorerStartingItAloneWithoutArguments) {
  struct Case {
    std::string parent;
    std::size_t args;
    bool own_console;
    bool want;
  };
  const Case cases[] = {
      // The double-click: Explorer, no arguments, a console of its own.
      {"explorer.exe", 0, true, true},
      {"EXPLORER.EXE", 0, true, true},
      {R"(C:\Windows\explorer.exe)", 0, true, true},
      {"C:/Windows/Explorer.exe", 0, true, true},
      // Programs and Features runs "uninstall --yes" from inside Explorer.
      {"explorer.exe", 2, true, false},
      // The tray's update item ("update"), the logon task ("up --log-file
      // …"): a console of their own, another parent, with arguments.
      {"vonrad.exe", 1, true, false},
      {"svchost.exe", 3, true, false},
      // Settings → Apps runs the uninstall entry with arguments too.
      {"SystemSettings.exe", 2, true, false},
      // A new console without arguments but not from Explorer: the root help.
      {"vonrad.exe", 0, true, false},
      {"cmd.exe", 0, true, false},
      // From a shell's console (shared) or with no console at all.
      {"explorer.exe", 0, false, false},
      {"cmd.exe", 0, false, false},
      // Names that merely contain the word, and an unknown parent.
      {"notexplorer.exe", 0, true, false},
      {R"(C:\explorer.exe\evil.exe)", 0, true, false},
      {"explorer", 0, true, false},
      {"", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " args=" + std::to_string(c.args) +
                 (c.own_console ? " own console" : " shared or no console"));
    bool asked = false;
    const bool got = startedByDoubleClick(c.args, c.own_console, [&] {
      asked = true;
      return c.parent;
    });
    EXPECT_EQ(got, c.want);
    // The process snapshot is taken only when it can change the answer.
    EXPECT_EQ(asked, c.args == 0 && c.own_console);
  }
}

}  // namespace
}  // namespace vonra::cli
