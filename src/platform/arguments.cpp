#include "platform/arguments.h"

namespace vonra::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  if (auto from_system = detail::SystemArguments()) return std::move(*from_system);
  // argv: the system's own on POSIX, second best on Windows.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace vonra::platform
