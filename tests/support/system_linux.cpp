#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

ThreadID ThisThreadID() {
  return static_cast<ThreadID>(::gettid());
}

bool ThreadWaits(ThreadID thread) {
  // The state is the letter after the parenthesised command name: S waits
  // and can be woken, D waits on the system itself; R runs or is ready.
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state == 'S' || state == 'D';
}

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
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
