// The programs of this product as the operating system knows them: the
// file names of the console program and of the background program, and the
// path of the running program.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vonra::platform {

#if defined(_WIN32)
inline constexpr const char* kProgramFile = "vonra.exe";
inline constexpr const char* kDaemonFile = "vonrad.exe";
#else
inline constexpr const char* kProgramFile = "vonra";
inline constexpr const char* kDaemonFile = "vonrad";
#endif

// The absolute path of the running program's file (symbolic links resolved
// where the system reports them resolved).
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

}  // namespace vonra::platform
