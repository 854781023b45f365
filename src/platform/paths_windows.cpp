#include <windows.h>

#include <string>

#include "platform/paths.h"

namespace vonra::platform {
namespace {

// An environment variable as a path; empty when unset.
std::filesystem::path envPath(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  if (written == 0 || written >= size) return {};
  value.resize(written);
  return std::filesystem::path(value);
}

}  // namespace

Result<std::filesystem::path> HomeDir() {
  std::filesystem::path profile = envPath(L"USERPROFILE");
  if (profile.empty()) return Fail(Error("%userprofile% is not defined"));
  return profile;
}

Result<std::filesystem::path> DataDir() {
  std::filesystem::path dir = envPath(L"LOCALAPPDATA");
  if (dir.empty()) return Fail(Error("%LocalAppData% is not defined"));
  return dir;
}

Result<std::filesystem::path> ConfigDir() {
  std::filesystem::path dir = envPath(L"APPDATA");
  if (dir.empty()) return Fail(Error("%AppData% is not defined"));
  return dir;
}

Result<std::filesystem::path> InstallDir() {
  return DataDir().map([](const std::filesystem::path& dir) { return dir / kProductFolder; });
}

std::filesystem::path TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring dir(buf, n);
  // GetTempPathW ends the folder with a backslash; Go's os.TempDir drops it.
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return std::filesystem::path(dir);
}

}  // namespace vonra::platform
