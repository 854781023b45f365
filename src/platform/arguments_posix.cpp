#include "platform/arguments.h"

namespace vonra::platform::detail {

std::optional<std::vector<std::string>> SystemArguments() {
  return std::nullopt;  // argv is what the program was given, byte for byte
}

}  // namespace vonra::platform::detail
