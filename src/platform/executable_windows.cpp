#include <windows.h>

#include <string>
#include <system_error>

#include "base/file.h"
#include "platform/executable.h"

namespace vonra::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Fail(
          PathError("GetModuleFileName", "",
                    std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // the path was cut: try a larger buffer
  }
}

}  // namespace vonra::platform
