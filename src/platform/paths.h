// Where the current user's files live, as the operating system reports it:
// the home folder, the per-user data and configuration folders, the
// installation folder, and the temporary folder.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vonra::platform {

// The folder name of this product inside the per-user data folders.
inline constexpr const char* kProductFolder = "vonraio";

// The current user's home folder: HOME on POSIX, the profile folder
// (USERPROFILE) on Windows. Fails when it cannot be determined.
[[nodiscard]] Result<std::filesystem::path> HomeDir();

// The per-user folder for application data: $XDG_DATA_HOME (default
// ~/.local/share) on POSIX, LOCALAPPDATA on Windows.
[[nodiscard]] Result<std::filesystem::path> DataDir();

// The per-user configuration folder: $XDG_CONFIG_HOME (default ~/.config)
// on POSIX, APPDATA on Windows.
[[nodiscard]] Result<std::filesystem::path> ConfigDir();

// Where the programs are installed for this user: "vonraio" in DataDir().
[[nodiscard]] Result<std::filesystem::path> InstallDir();

// The temporary folder: TMPDIR (default /tmp) on POSIX, GetTempPathW on
// Windows. Never fails, like Go's os.TempDir.
std::filesystem::path TempDir();

}  // namespace vonra::platform
