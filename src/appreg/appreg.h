// Listing the installed agent among the user's applications, and taking it
// off again. On Windows: a per-user uninstall entry in the registry (the
// system's application list shows "vonraio" and its Uninstall button runs
// `vonra.exe uninstall --yes`) and a Start Menu shortcut to the web
// dashboard. On Linux: a desktop entry in the user's applications folder
// that opens the dashboard. Nothing here needs elevation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vonra::appreg {

// What Register did not write: a file of the entry's name that is the
// user's own (Linux: a desktop entry without our X-Vonraio-Version key, or a
// link), kept as it is; empty when the entry was written.
struct Registered {
  std::filesystem::path left_alone;
};

// Writes the entry for the installation folder `dir` and `version`. Only
// the entry's errors are returned; a shortcut that cannot be written is left
// out.
[[nodiscard]] Result<Registered> Register(const std::filesystem::path& dir,
                                          std::string_view version);
// Removes what Register wrote, and nothing of the user's own; what is
// missing already is success.
[[nodiscard]] Result<void> Unregister();

// The size of the files directly in `dir` in KiB, rounded down (folders and
// entries that cannot be read count 0; 0 when `dir` cannot be listed).
std::uint64_t dirSizeKB(const std::filesystem::path& dir);

// The Start Menu's Internet shortcut to the dashboard, CR LF after every
// line: [InternetShortcut], URL=…/dashboard, IconFile=`icon_file` (the
// installed vonra.exe, see shortcutIconPath), IconIndex=0.
std::string shortcutText(std::string_view icon_file);

// The icon file's path as the shortcut carries it. Windows reads a .url file
// in the ANSI code page, so a path that is not plain ASCII (C:\Users\Zoë\…)
// is written in a form that reads back as the same file: its short 8.3 form
// (`short_path`, empty when the volume keeps none) when that is ASCII, else
// `ansi_path`, its bytes in the ANSI code page, when that holds every one of
// its characters, else as it is (UTF-8: nothing reads better). An ASCII
// `long_path` is written as it is.
std::string shortcutIconPath(std::string_view long_path, std::string_view short_path,
                             const std::optional<std::string>& ansi_path);

// The desktop entry that opens the dashboard; its X-Vonraio-Version key
// marks it as ours. `icon`: the name of its icon in the icon theme (the
// Debian package installs one called "vonraio").
[[nodiscard]] Result<std::string> desktopEntryText(std::string_view version,
                                                   std::string_view icon = "network-server");

// A desktop entry's Exec value for a program and its arguments, as desktops
// read it back (freedesktop.org's desktop entry rules): an argument with a reserved
// character in double quotes (a backslash before ", `, $ and \), %% for a
// percent sign, and then the escapes of a string value (\\, \n, \t, \r).
// Refused for text that is not UTF-8, other control characters, and a
// program name with "=".
[[nodiscard]] Result<std::string> desktopExec(const std::vector<std::string>& argv);

}  // namespace vonra::appreg
