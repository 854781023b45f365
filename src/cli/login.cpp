#include "cli/environment.h"
#include "cli/handlers.h"
#include "enroll/enroll.h"

namespace vonra::cli {

Result<void> RunLogin(const LoginOptions& options) {
  return enroll::Login(EnrollOptionsFromEnv(options));
}

}  // namespace vonra::cli
