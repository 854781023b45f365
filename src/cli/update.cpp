#include "update/update.h"

#include "autostart/autostart.h"
#include "base/build_settings.h"
#include "base/console.h"
#include "base/interrupt.h"
#include "cli/environment.h"
#include "cli/handlers.h"
#include "install/install.h"
#include "install/package.h"

namespace vonra::cli {

Result<void> RunUpdate(const UpdateOptions& options) {
  if (options.check && options.rollback) {
    return Fail(Error("--check and --rollback do not go together"));
  }
  auto keys = ReleaseKeysFromEnv();
  if (!keys) return Fail(keys.error());
  auto install_dir = install::canonicalDir();
  update::Options settings{
      .check = options.check,
      .version = build::kVersion,
      .base_url = build::kReleaseBaseURL,
      .package = install::Packaged() ? std::string(install::kPackageName) : std::string(),
      .keys = std::move(*keys),
      .install_dir = install_dir ? *install_dir : std::filesystem::path(),
      .online = update::AgentOnline,
      // The background agent of the programs put back.
      .restart = [] {
        autostart::StopRunningAgent();
        return autostart::Start();
      }};
  // A live progress line only where a person watches; scripted output
  // stays exactly the command's lines.
  settings.transfer.progress = ErrIsTerminal();
  if (options.rollback) return update::Rollback(settings);
  auto updated = update::Run(settings);
  // Stopped by Ctrl+C or a signal, with the temporary folder removed: there
  // is nothing to tell, and main ends the process as the signal would have.
  if (!updated && updated.error().Is(kInterrupted)) return Fail(Error(kAlreadyShown));
  return updated;
}

}  // namespace vonra::cli
