#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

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
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRotateSize) {
    std::filesystem::rename(path, std::filesystem::path(path.wstring() + L".1"), ec);
  }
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
