// The agent's log file: when the agent runs in the background, standard
// output, standard error and the process log all go to one file, and only
// there. The file keeps one older generation, "<name>.1", rotated at start.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace vonra::agent {

// A log larger than this is moved aside when the agent starts; one of
// exactly this size is appended to.
inline constexpr std::uintmax_t kLogRotateSize = 8 * 1024 * 1024;

// Creates the log's folder (0700), rotates an oversized log to "<path>.1",
// opens the log for appending (0600) and points standard output and standard
// error at it for the rest of the process. Errors: "log directory: …",
// "open log file: …".
[[nodiscard]] Result<void> teeLogsTo(const std::filesystem::path& path);

}  // namespace vonra::agent
