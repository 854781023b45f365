#include "base/build_settings.h"
#include "base/console.h"
#include "cli/handlers.h"

namespace vonra::cli {

void RunVersion() {
  Outf("vonra agent {}\n", build::kVersion);
}

}  // namespace vonra::cli
