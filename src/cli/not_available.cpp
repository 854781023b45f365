#include <fmt/format.h>

#include "cli/handlers.h"

namespace vonra::cli {

Error notAvailable(std::string_view command_path) {
  return Error(fmt::format("{} is not available in this build yet", command_path));
}

}  // namespace vonra::cli
