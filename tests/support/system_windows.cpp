#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/wide_text.h"
#include "support/system.h"

namespace vonra::support {

// Names and values are UTF-8 here, as everywhere in the tests.
// _wputenv_s changes the C runtime's copies (getenv, _wgetenv) and the
// system's (GetEnvironmentVariableW, child processes) together.
void SetEnvVar(const std::string& name, const std::string& value) {
  ::_wputenv_s(WideFromUTF8(name).c_str(), WideFromUTF8(value).c_str());
}

void UnsetEnvVar(const std::string& name) {
  ::_wputenv_s(WideFromUTF8(name).c_str(), L"");
}

std::filesystem::path MakeTempDir(std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(rng()));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

std::string NoSuchFileText() {
  std::string text = std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool MakePipe(int fds[2]) {
  return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0;
}

std::vector<std::pair<std::string, std::string>> PlatformFolderVariables(
    const std::filesystem::path& home, const std::filesystem::path& config,
    const std::filesystem::path& local) {
  return {{"USERPROFILE", home.string()},
          {"APPDATA", config.string()},
          {"LOCALAPPDATA", local.string()}};
}

}  // namespace vonra::support
