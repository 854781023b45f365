#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/temp_home.h"

namespace vonra::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, WindowsFoldersFollowTheProfileVariables) {
  support::TempHome home;
  home.Set("USERPROFILE", "C:\\Users\\Jörg");
  home.Set("LOCALAPPDATA", "C:\\Users\\Jörg\\AppData\\Local");
  home.Set("APPDATA", "D:\\Roaming");
  EXPECT_EQ(*HomeDir(), fs::path(L"C:\\Users\\J\u00f6rg"));
  EXPECT_EQ(*DataDir(), fs::path(L"C:\\Users\\J\u00f6rg\\AppData\\Local"));
  EXPECT_EQ(*InstallDir(), fs::path(L"C:\\Users\\J\u00f6rg\\AppData\\Local\\vonraio"));
  EXPECT_EQ(*ConfigDir(), fs::path(L"D:\\Roaming"));
}

TEST(Paths, AMissingProfileVariableIsNamedInTheError) {
  struct Case {
    const char* variable;
    Result<fs::path> (*get)();
    const char* message;
  } cases[] = {
      {"USERPROFILE", HomeDir, "%userprofile% is not defined"},
      {"LOCALAPPDATA", DataDir, "%LocalAppData% is not defined"},
      {"LOCALAPPDATA", InstallDir, "%LocalAppData% is not defined"},
      {"APPDATA", ConfigDir, "%AppData% is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    support::TempHome home;
    home.Unset(c.variable);
    auto dir = c.get();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(), c.message);
  }
}

TEST(Paths, TempDirIsTheSystemsWithoutTheTrailingBackslash) {
  support::TempHome home;
  home.Set("TMP", "C:\\Scratch\\");
  EXPECT_EQ(TempDir(), fs::path(L"C:\\Scratch"));
  home.Set("TMP", "C:\\");  // a drive's root keeps its backslash
  EXPECT_EQ(TempDir(), fs::path(L"C:\\"));
}

}  // namespace
}  // namespace vonra::platform
