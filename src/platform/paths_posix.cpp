#include <cstdlib>

#include "platform/paths.h"

namespace vonra::platform {
namespace {

// An XDG base directory: the variable when it names an absolute path (the
// XDG rules say a relative one is to be ignored), else `fallback` in HOME.
Result<std::filesystem::path> xdgDir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0' && std::filesystem::path(value).is_absolute()) {
    return std::filesystem::path(value);
  }
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> HomeDir() {
  // Like Go's os.UserHomeDir: HOME, and nothing else, names the home folder.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Error("$HOME is not defined"));
  return std::filesystem::path(home);
}

Result<std::filesystem::path> DataDir() {
  return xdgDir("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> ConfigDir() {
  return xdgDir("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> InstallDir() {
  return DataDir().map([](const std::filesystem::path& dir) { return dir / kProductFolder; });
}

std::filesystem::path TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') return "/tmp";
  return tmp;
}

}  // namespace vonra::platform
