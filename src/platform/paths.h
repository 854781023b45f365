// Where the current user's files live, as the operating system reports it.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vonra::platform {

// The current user's home folder: HOME on POSIX, the profile folder
// (USERPROFILE) on Windows. Fails when it cannot be determined.
[[nodiscard]] Result<std::filesystem::path> HomeDir();

}  // namespace vonra::platform
