#include "update/update.h"

#include "base/build_settings.h"
#include "base/console.h"
#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunUpdate(const UpdateOptions& options) {
  return update::Run({.check = options.check,
                      .version = build::kVersion,
                      .base_url = build::kReleaseBaseURL,
                      // A live progress line only where a person watches;
                      // scripted output stays exactly the command's lines.
                      .progress = ErrIsTerminal()});
}

}  // namespace vonra::cli
