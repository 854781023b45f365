#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/result.h"

namespace vonra::agent {

Result<void> redirectOutputTo(const std::filesystem::path& path) {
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
