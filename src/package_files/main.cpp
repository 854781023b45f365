// vonra-package-files: writes, at build time, the files the Debian package
// carries beside the programs, each from the programs' own code and texts:
//
//   vonra-package-files man-vonra <file>         vonra(1)
//   vonra-package-files man-vonrad <file>        vonrad(1)
//   vonra-package-files completion <shell> <file>  bash, zsh or fish
//   vonra-package-files unit <vonrad> <file>     the systemd user unit for <vonrad>
//   vonra-package-files desktop-entry <file>     the dashboard's menu entry
//   vonra-package-files icon <file>              the icon (PNG, 32 x 32)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appreg/appreg.h"
#include "autostart/systemd_unit.h"
#include "base/build_settings.h"
#include "base/file.h"
#include "cli/completion.h"
#include "cli/root.h"
#include "manpage/manpage.h"
#include "tray/icons.h"

namespace {

using vonra::Result;

constexpr const char* kUsage =
    "usage: vonra-package-files man-vonra|man-vonrad|desktop-entry|icon <file>\n"
    "       vonra-package-files completion bash|zsh|fish <file>\n"
    "       vonra-package-files unit <vonrad> <file>\n";

// The tree's help shows the defaults of login's options, which the
// environment may change: the pages are written from the build's own.
std::unique_ptr<vonra::cli::Command> rootWithBuildDefaults() {
  for (const char* name : {"VONRA_CONTROL_URL", "VONRA_RELAY_URL", "VONRA_ORG_ID"})
    ::unsetenv(name);
  return vonra::cli::NewRootCommand();
}

Result<std::string> content(const std::vector<std::string>& args) {
  const std::string& what = args[0];
  if (what == "man-vonra" && args.size() == 2) {
    return vonra::manpage::CommandPage(*rootWithBuildDefaults(), vonra::build::kVersion);
  }
  if (what == "man-vonrad" && args.size() == 2) {
    return vonra::manpage::DaemonPage(vonra::build::kVersion);
  }
  if (what == "completion" && args.size() == 3) {
    return vonra::cli::CompletionScript(*rootWithBuildDefaults(), args[1]);
  }
  if (what == "unit" && args.size() == 3) return vonra::autostart::packagedUnitText(args[1]);
  if (what == "desktop-entry" && args.size() == 2) {
    return vonra::appreg::desktopEntryText(vonra::build::kVersion, "vonraio");
  }
  if (what == "icon" && args.size() == 2) {
    const auto png = vonra::tray::IconImage(vonra::tray::kConnectedIcon);
    return std::string(png.begin(), png.end());
  }
  return vonra::Fail(vonra::Error(kUsage));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto text = content(args);
  if (!text) {
    std::fprintf(stderr, "vonra-package-files: %s\n", text.error().Message().c_str());
    return 1;
  }
  if (auto r = vonra::WriteFileAtomic(
          args.back(), *text,
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
              std::filesystem::perms::group_read | std::filesystem::perms::others_read);
      !r) {
    std::fprintf(stderr, "vonra-package-files: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
