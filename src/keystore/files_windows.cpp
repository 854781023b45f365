// The credential files on Windows: the profile folder is private to the user
// already, so there are no modes to set; a bundle is replaced whole by
// writing a temporary file and moving it over the old one.
#include <windows.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "keystore/internal.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;

Error pathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Errorf("{} {}: {}", op, displayPath(path), ec.message());
}

std::error_code lastError() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

}  // namespace

Result<fs::path> makeOwnerOnlyDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(pathError("mkdir", dir, ec));
  return dir;
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(pathError("open", path, lastError()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(pathError("read", path, lastError()));
  return data;
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetCurrentThreadId());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(pathError("open", tmp, lastError()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      out.close();
      DeleteFileW(tmp.c_str());
      return Fail(pathError("write", tmp, lastError()));
    }
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto ec = lastError();
    DeleteFileW(tmp.c_str());
    return Fail(pathError("rename", path, ec));
  }
  return Ok();
}

Result<void> removeFile(const fs::path& path) {
  if (!DeleteFileW(path.c_str())) return Fail(pathError("remove", path, lastError()));
  return Ok();
}

}  // namespace vonra::keystore
