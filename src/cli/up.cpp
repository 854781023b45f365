#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunUp(const UpOptions& /*options*/) {
  return Fail(notAvailable("vonra up"));
}

}  // namespace vonra::cli
