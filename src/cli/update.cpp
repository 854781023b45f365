#include "update/update.h"

#include "base/build_settings.h"
#include "base/console.h"
#include "base/interrupt.h"
#include "cli/handlers.h"
#include "install/package.h"

namespace vonra::cli {

Result<void> RunUpdate(const UpdateOptions& options) {
  update::Options settings{
      .check = options.check,
      .version = build::kVersion,
      .base_url = build::kReleaseBaseURL,
      .package = install::Packaged() ? std::string(install::kPackageName) : std::string()};
  // A live progress line only where a person watches; scripted output
  // stays exactly the command's lines.
  settings.transfer.progress = ErrIsTerminal();
  auto updated = update::Run(settings);
  // Stopped by Ctrl+C or a signal, with the temporary folder removed: there
  // is nothing to tell, and main ends the process as the signal would have.
  if (!updated && updated.error().Is(kInterrupted)) return Fail(Error(kAlreadyShown));
  return updated;
}

}  // namespace vonra::cli
