#include "cli/handlers.h"
#include "enroll/enroll.h"

namespace vonra::cli {

Result<void> RunLogin(const LoginOptions& options) {
  return enroll::Login({.url = options.url,
                        .relay = options.relay,
                        .org = options.org,
                        .name = options.name,
                        .token = options.token});
}

}  // namespace vonra::cli
