// The subcommands of `vonra service` that are its own; its hidden install
// and uninstall run the top-level handlers (see root.cpp).
#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunServiceStart() {
  return Fail(notAvailable("vonra service start"));
}
Result<void> RunServiceStop() {
  return Fail(notAvailable("vonra service stop"));
}
Result<void> RunServiceStatus() {
  return Fail(notAvailable("vonra service status"));
}

}  // namespace vonra::cli
