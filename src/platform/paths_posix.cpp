#include <cstdlib>

#include "platform/paths.h"

namespace vonra::platform {

Result<std::filesystem::path> HomeDir() {
  // Like Go's os.UserHomeDir: HOME, and nothing else, names the home folder.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Error("$HOME is not defined"));
  return std::filesystem::path(home);
}

}  // namespace vonra::platform
