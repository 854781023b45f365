#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/log_file.h"
#include "base/file.h"
#include "base/result.h"

namespace vonra::agent {

Result<void> redirectOutputTo(const std::filesystem::path& path, const LogOptions& options);

// Windows rotates at start only: a file open for writing cannot be renamed
// there, and no service manager reads the agent's output.
Result<void> redirectOutputTo(const std::filesystem::path& path, const LogOptions&) {
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    return Fail(Wrap("open log file", PathError("open", path, {errno, std::generic_category()})));
  }
  _dup2(fd, 1);
  _dup2(fd, 2);
  _close(fd);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return Ok();
}

}  // namespace vonra::agent
