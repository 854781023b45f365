#include "appreg/appreg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/build_settings.h"
#include "support/temp_home.h"

namespace vonra::appreg {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& p, std::size_t n) {
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(DirSizeKB, CountsTheFilesDirectlyInTheFolderRoundedDown) {
  support::TempHome home;
  const fs::path dir = home.Root() / "install";
  fs::create_directories(dir / "sub");
  EXPECT_EQ(dirSizeKB(dir), 0u);
  writeBytes(dir / "small", 1000);
  EXPECT_EQ(dirSizeKB(dir), 0u);  // under 1024 bytes: no size at all
  fs::remove(dir / "small");
  writeBytes(dir / "vonra.exe", 10000);
  writeBytes(dir / "vonrad.exe", 2000);
  writeBytes(dir / "sub" / "ignored", 50000);  // files in sub-folders do not count
  EXPECT_EQ(dirSizeKB(dir), 11u);
  EXPECT_EQ(dirSizeKB(home.Root() / "missing"), 0u);
}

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
  std::ifstream in(entry);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), desktopEntryText("1.2.3"));
  EXPECT_NE(
      text.str().find("\nExec=xdg-open " + std::string(build::kDashboardURL) + "/dashboard\n"),
      std::string::npos);
  EXPECT_NE(text.str().find("\nX-Vonraio-Version=1.2.3\n"), std::string::npos);
  ASSERT_TRUE(Register(home.Root() / "data" / "vonraio", "1.2.4")) << "written again over it";
  ASSERT_TRUE(Unregister());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(Unregister()) << "nothing to remove is success";
}

}  // namespace
}  // namespace vonra::appreg
