#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/system.h"

namespace vonra::support {

void SetEnvVar(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvVar(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string NoSuchFileText() {
  return "no such file or directory";
}

bool MakePipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

std::vector<std::pair<std::string, std::string>> PlatformFolderVariables(
    const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&) {
  return {};
}

}  // namespace vonra::support
