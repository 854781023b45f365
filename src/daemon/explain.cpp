#include "daemon/explain.h"

#include <fmt/format.h>

#include "base/build_settings.h"
#include "platform/executable.h"

namespace vonra::daemon {

std::string explanation() {
  return fmt::format(
      "vonraio runs in the background \u2014 there is no window to open.\n\n"
      "If this machine is already set up, it is connected right now. You can see it at\n"
      "{}\n\n"
      "To set it up, or to check on it, use {} next to this file:\n\n"
      "    vonra service status\n"
      "    vonra service install",
      build::kDashboardURL, platform::kProgramFile);
}

}  // namespace vonra::daemon
