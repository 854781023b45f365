// The resources the Windows programs are built with: cmake/program.rc.in as
// the build writes it for each, compiled by the mingw-w64 toolchain's windres
// into a resource file and read back: the icon is the tray's connected icon,
// the manifest is the program's, and the version information names the
// product, the build's version and the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "process/process.h"
#include "support/file_text.h"
#include "support/temp_home.h"
#include "tray/icons.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kIconType = 3;        // RT_ICON
constexpr std::uint16_t kGroupIconType = 14;  // RT_GROUP_ICON
constexpr std::uint16_t kVersionType = 16;    // RT_VERSION
constexpr std::uint16_t kManifestType = 24;   // RT_MANIFEST

struct Resource {
  std::uint16_t type = 0;  // numbered types and names only: ours are all numbered
  std::uint16_t name = 0;
  std::string data;
};

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// The entries of a 32-bit resource file: each a header (data size, header
// size, type, name, …) and its data, both padded to four bytes.
std::vector<Resource> readResources(const std::string& res) {
  std::vector<Resource> out;
  std::size_t at = 0;
  while (at + 16 <= res.size()) {
    const std::uint32_t data_size = le32(res, at);
    const std::uint32_t header_size = le32(res, at + 4);
    Resource r;
    // A numbered type or name is 0xFFFF and the number.
    if (le16(res, at + 8) == 0xFFFF) r.type = le16(res, at + 10);
    if (le16(res, at + 12) == 0xFFFF) r.name = le16(res, at + 14);
    if (at + header_size + data_size > res.size()) {
      ADD_FAILURE() << "an entry runs past the end of the file";
      break;
    }
    r.data = res.substr(at + header_size, data_size);
    if (r.type != 0) out.push_back(std::move(r));
    at += header_size + ((data_size + 3) & ~3u);
  }
  return out;
}

const Resource* find(const std::vector<Resource>& all, std::uint16_t type) {
  for (const Resource& r : all) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The four numbers of FILEVERSION for this build's version: "0.3.3" gives
// 0, 3, 3, 0.
std::vector<std::uint16_t> versionNumbers() {
  std::vector<std::uint16_t> numbers;
  std::string_view v = build::kVersion;
  while (numbers.size() < 4 && !v.empty() && v[0] >= '0' && v[0] <= '9') {
    std::uint16_t n = 0;
    while (!v.empty() && v[0] >= '0' && v[0] <= '9') {
      n = static_cast<std::uint16_t>(n * 10 + (v[0] - '0'));
      v.remove_prefix(1);
    }
    numbers.push_back(n);
    if (v.empty() || v[0] != '.') break;
    v.remove_prefix(1);
  }
  numbers.resize(4, 0);
  return numbers;
}

class ProgramResources : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramResources, CarryTheIconTheManifestAndTheVersion) {
  const fs::path windres = VONRA_WINDRES;
  if (!fs::exists(windres)) GTEST_SKIP() << "no mingw-w64 windres here";
  const std::string program = GetParam();
  support::TempHome scratch;
  const fs::path rc = fs::path(VONRA_TEST_BUILD_DIR) / "src" / program / (program + ".rc");
  const fs::path res = scratch.Root() / (program + ".res");
  const process::RunResult compiled =
      process::Run(process::Command{.name = windres.string(),
                                    .args = {"-i", rc.string(), "-O", "res", "-o", res.string()},
                                    .env = {},
                                    .dir = {}});
  ASSERT_TRUE(compiled.ok()) << compiled.output;
  const std::vector<Resource> all = readResources(support::ReadText(res));

  // The icon: the tray's connected icon, its PNG as the one image.
  const Resource* icon = find(all, kIconType);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->name, 1);
  const auto png = tray::IconImage(tray::IconFile(tray::Icon::kConnected));
  EXPECT_EQ(icon->data, std::string(png.begin(), png.end()));
  ASSERT_NE(find(all, kGroupIconType), nullptr);

  // The manifest, byte for byte, where Windows looks for it.
  const Resource* manifest = find(all, kManifestType);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->name, 1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
  const std::string manifest_file = support::ReadText(fs::path(VONRA_TEST_SOURCE_DIR) / "src" /
                                                      program / (program + ".exe.manifest"));
  EXPECT_EQ(manifest->data, manifest_file);
  for (const char* setting :
       {R"(level="asInvoker")", "<longPathAware", ">true</longPathAware>",
        ">UTF-8</activeCodePage>", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest_file.find(setting), std::string::npos) << setting;
  }
  EXPECT_EQ(manifest_file.find(">PerMonitorV2, PerMonitor</dpiAwareness>") != std::string::npos,
            program == "vonrad")
      << "per-monitor DPI awareness for the program with a window";

  // The version: numbers in the fixed part, texts in UTF-16.
  const Resource* version = find(all, kVersionType);
  ASSERT_NE(version, nullptr);
  const std::size_t fixed = version->data.find("\xBD\x04\xEF\xFE");  // VS_FIXEDFILEINFO
  ASSERT_NE(fixed, std::string::npos);
  const std::vector<std::uint16_t> v = versionNumbers();
  const std::uint32_t ms = static_cast<std::uint32_t>(v[0]) << 16 | v[1];
  const std::uint32_t ls = static_cast<std::uint32_t>(v[2]) << 16 | v[3];
  EXPECT_EQ(le32(version->data, fixed + 8), ms);  // file version
  EXPECT_EQ(le32(version->data, fixed + 12), ls);
  EXPECT_EQ(le32(version->data, fixed + 16), ms);  // product version
  EXPECT_EQ(le32(version->data, fixed + 20), ls);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"CompanyName", "vonraio"},
                                                        {"ProductName", "vonraio"},
                                                        {"ProductVersion", build::kVersion},
                                                        {"FileVersion", build::kVersion},
                                                        {"OriginalFilename", program + ".exe"}}) {
    // The key, its terminating zero, padding to four bytes, the value.
    const std::size_t at = version->data.find(utf16(key) + std::string(2, '\0'));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_NE(version->data.find(utf16(value) + std::string(2, '\0'), at), std::string::npos)
        << key << " = " << value;
  }
}

INSTANTIATE_TEST_SUITE_P(WindowsPrograms, ProgramResources, ::testing::Values("vonra", "vonrad"));

}  // namespace
}  // namespace vonra
