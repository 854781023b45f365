#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/temp_home.h"

namespace vonra::platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, XdgFoldersFollowTheVariablesAndFallBackToHome) {
  struct Case {
    const char* name;
    const char* xdg_data;    // nullptr: unset
    const char* xdg_config;  // nullptr: unset
    fs::path install;        // relative: inside HOME
    fs::path config;
  } cases[] = {
      {"unset", nullptr, nullptr, ".local/share/vonraio", ".config"},
      {"empty", "", "", ".local/share/vonraio", ".config"},
      {"absolute", "/data/x", "/conf/y", "/data/x/vonraio", "/conf/y"},
      // Relative values are ignored, as the XDG rules say: they would
      // depend on where the program happened to start.
      {"relative", "data", "conf", ".local/share/vonraio", ".config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempHome home;
    if (c.xdg_data != nullptr) {
      home.Set("XDG_DATA_HOME", c.xdg_data);
    } else {
      home.Unset("XDG_DATA_HOME");
    }
    if (c.xdg_config != nullptr) {
      home.Set("XDG_CONFIG_HOME", c.xdg_config);
    } else {
      home.Unset("XDG_CONFIG_HOME");
    }
    auto install = InstallDir();
    auto config = ConfigDir();
    ASSERT_TRUE(install.has_value()) << install.error().Message();
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    EXPECT_EQ(*install, home.Home() / c.install);
    EXPECT_EQ(*config, home.Home() / c.config);
    EXPECT_EQ(*DataDir(), install->parent_path());
  }
}

TEST(Paths, WithoutHomeOnlyExplicitFoldersAreKnown) {
  support::TempHome home;
  home.Unset("HOME");
  home.Unset("XDG_DATA_HOME");
  home.Unset("XDG_CONFIG_HOME");
  for (auto dir : {HomeDir(), InstallDir(), ConfigDir(), DataDir()}) {
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(), "$HOME is not defined");
  }
  home.Set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(*InstallDir(), fs::path("/data/vonraio"));
}

TEST(Paths, TempDirIsTmpdirOrTmp) {
  support::TempHome home;
  home.Set("TMPDIR", "/var/scratch");
  EXPECT_EQ(TempDir(), fs::path("/var/scratch"));
  home.Set("TMPDIR", "");
  EXPECT_EQ(TempDir(), fs::path("/tmp"));
  home.Unset("TMPDIR");
  EXPECT_EQ(TempDir(), fs::path("/tmp"));
}

}  // namespace
}  // namespace vonra::platform
