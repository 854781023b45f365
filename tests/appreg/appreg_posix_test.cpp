#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "appreg/appreg.h"
#include "base/build_settings.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::appreg {
namespace {

namespace fs = std::filesystem;

TEST(ShortcutText, FourLinesWithCarriageReturns) {
  EXPECT_EQ(shortcutText("/opt/Ann Lee/vonraio"),
            std::string("[InternetShortcut]\r\nURL=") + build::kDashboardURL +
                "/dashboard\r\nIconFile=/opt/Ann Lee/vonraio/vonra\r\nIconIndex=0\r\n");
}

TEST(ApplicationEntry, RegisterWritesTheDesktopEntryAndUnregisterRemovesIt) {
  support::TempHome home;
  home.Set("XDG_DATA_HOME", (home.Root() / "data").string());
  const fs::path entry = home.Root() / "data" / "applications" / "vonraio.desktop";
  ASSERT_TRUE(Register(home.Root() / "data" / "vonraio", "1.2.3"));
  const std::string text = support::ReadText(entry);
  EXPECT_EQ(text, desktopEntryText("1.2.3"));
  EXPECT_NE(text.find("\nExec=xdg-open " + std::string(build::kDashboardURL) + "/dashboard\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nX-Vonraio-Version=1.2.3\n"), std::string::npos);
  ASSERT_TRUE(Register(home.Root() / "data" / "vonraio", "1.2.4")) << "written again over it";
  ASSERT_TRUE(Unregister());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(Unregister()) << "nothing to remove is success";
}

}  // namespace
}  // namespace vonra::appreg
