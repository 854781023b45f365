#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunSsh(const SshOptions& /*options*/) {
  return Fail(notAvailable("vonra ssh"));
}

}  // namespace vonra::cli
