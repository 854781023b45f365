#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunUpdate(const UpdateOptions& /*options*/) {
  return Fail(notAvailable("vonra update"));
}

}  // namespace vonra::cli
