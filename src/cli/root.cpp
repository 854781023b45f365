#include "cli/root.h"

#include <cstdio>

#include "base/build_settings.h"

namespace vonra::cli {

// Placeholder until the command tree lands.
int Execute(int, char**) {
  std::printf("vonra agent %s\n", build::kVersion);
  return 0;
}

}  // namespace vonra::cli
