// Linux: the kernel names the running program in /proc/self/exe.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "platform/executable.h"

namespace vonra::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(PathError("readlink", "/proc/self/exe", ec));
  return path;
}

}  // namespace vonra::platform
