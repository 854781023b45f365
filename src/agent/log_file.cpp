#include "agent/log_file.h"

#include "base/file.h"

namespace vonra::agent {

// Opens `path` for appending (0600) and points standard output and standard
// error at it; "open log file: …" on failure. One per platform.
Result<void> redirectOutputTo(const std::filesystem::path& path);

Result<void> teeLogsTo(const std::filesystem::path& path) {
  if (auto r = MakeDirs(path.parent_path().empty() ? "." : path.parent_path(),
                        std::filesystem::perms::owner_all);
      !r) {
    return Fail(Wrap("log directory", r.error()));
  }
  // Rotation happens here only: a log that grows while the agent runs is
  // rotated at the next start. A failed rename just keeps appending.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRotateSize) {
    auto rotated = path;
    rotated += ".1";
    std::filesystem::rename(path, rotated, ec);
  }
  return redirectOutputTo(path);
}

}  // namespace vonra::agent
