#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunLogin(const LoginOptions& /*options*/) {
  return Fail(notAvailable("vonra login"));
}

}  // namespace vonra::cli
