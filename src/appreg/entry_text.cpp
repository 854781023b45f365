#include <fmt/format.h>

#include "appreg/appreg.h"
#include "base/build_settings.h"
#include "platform/executable.h"

namespace vonra::appreg {

std::uint64_t dirSizeKB(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : it) {
    std::error_code size_ec;
    if (!entry.is_regular_file(size_ec)) continue;  // a folder reports 0
    const auto size = entry.file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total / 1024;
}

std::string shortcutText(const std::filesystem::path& dir) {
  return fmt::format("[InternetShortcut]\r\nURL={}/dashboard\r\nIconFile={}\r\nIconIndex=0\r\n",
                     build::kDashboardURL, (dir / platform::kProgramFile).string());
}

std::string desktopEntryText(std::string_view version) {
  // Type=Link would be the natural form, but application menus list only
  // Type=Application entries: opening the dashboard through xdg-open is.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=vonraio\n"
      "GenericName=vonraio dashboard\n"
      "Comment=Your machine, reachable through vonraio (agent {})\n"
      "Exec=xdg-open {}/dashboard\n"
      "Icon=network-server\n"
      "Terminal=false\n"
      "Categories=Network;\n"
      "X-Vonraio-Version={}\n",
      version, build::kDashboardURL, version);
}

}  // namespace vonra::appreg
