#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunInstall(const InstallOptions& /*options*/) {
  return Fail(notAvailable("vonra install"));
}

}  // namespace vonra::cli
