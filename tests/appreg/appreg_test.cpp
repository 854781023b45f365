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

}  // namespace
}  // namespace vonra::appreg
