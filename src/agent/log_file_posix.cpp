#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/log_file.h"
#include "base/file.h"

namespace vonra::agent {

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
    std::filesystem::rename(path, std::filesystem::path(path.string() + ".1"), ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrap("open log file", PathError("open", path, {errno, std::generic_category()})));
  }
  // From here the console receives nothing more from this process.
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) ::close(fd);
  return Ok();
}

}  // namespace vonra::agent
