#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunUninstall(const UninstallOptions& /*options*/) {
  return Fail(notAvailable("vonra uninstall"));
}

}  // namespace vonra::cli
