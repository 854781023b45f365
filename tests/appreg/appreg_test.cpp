/*
 * Tests helpers used by registration. dirSizeKB sums only the files directly in a folder,
 * shortcutText builds the four-line internet shortcut file, and shortcutIconPath chooses which
 * form of the program's path goes in that file as the icon.
 */
#include "appreg/appreg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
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
  // 10000 + 2000 = 12000 bytes, and 12000 / 1024 rounds down to 11; a missing folder counts as 0.
  EXPECT_EQ(dirSizeKB(dir), 11u);
  EXPECT_EQ(dirSizeKB(home.Root() / "missing"), 0u);
}

TEST(ShortcutText, FourLinesWithCarriageReturns) {
  // Lines end in CR LF, and the icon path is written exactly as given.
  EXPECT_EQ(shortcutText(R"(C:\Users\Ann Lee\AppData\Local\vonraio\vonra.exe)"),
            std::string("[InternetShortcut]\r\nURL=") + build::kDashboardURL +
                "/dashboard\r\nIconFile=C:\\Users\\Ann "
                "Lee\\AppData\\Local\\vonraio\\vonra.exe\r\nIconIndex=0\r\n");
}

TEST(ShortcutIconPath, WritesAFormThatTheANSICodePageReadsBack) {
  const std::string ascii = R"(C:\Users\Ann Lee\AppData\Local\vonraio\vonra.exe)";
  const std::string zoe = "C:\\Users\\Zo\u00eb\\AppData\\Local\\vonraio\\vonra.exe";
  const std::string zoe_short = R"(C:\Users\ZO~1\AppData\Local\vonraio\vonra.exe)";
  const std::string zoe_cp1252 = "C:\\Users\\Zo\xEB\\AppData\\Local\\vonraio\\vonra.exe";
  struct Case {
    std::string name;
    std::string long_path;
    std::string short_path;
    std::optional<std::string> ansi;
    std::string want;
  };
  // An ASCII long path is kept; otherwise an ASCII short path wins, then the ANSI form when one is
  // given, and the long path is used unchanged only when neither exists.
  const Case cases[] = {
      {"ASCII stays as it is", ascii, R"(C:\Users\ANNLEE~1\AppData\Local\vonraio\vonra.exe)", ascii,
       ascii},
      {"the short form when the long one is not ASCII", zoe, zoe_short, zoe_cp1252, zoe_short},
      // A short name may keep the letter (8.3 names are OEM text).
      {"a short form that is not ASCII either", zoe, "C:\\Users\\ZO\u00cb\\vonra.exe", zoe_cp1252,
       zoe_cp1252},
      {"no short form (8.3 names are off)", zoe, "", zoe_cp1252, zoe_cp1252},
      {"the ANSI code page cannot hold it either", "C:\\Users\\\u674e\\vonra.exe", "", std::nullopt,
       "C:\\Users\\\u674e\\vonra.exe"},
      {"short form beats what no code page holds", "C:\\Users\\\u674e\\vonra.exe",
       R"(C:\Users\6E2A~1\vonra.exe)", std::nullopt, R"(C:\Users\6E2A~1\vonra.exe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortcutIconPath(c.long_path, c.short_path, c.ansi), c.want);
  }
}

}  // namespace
}  // namespace vonra::appreg
