#include "platform/arguments.h"

namespace vonra::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace vonra::platform
