#include "install/install.h"

#include "appreg/appreg.h"
#include "autostart/autostart.h"
#include "base/build_settings.h"
#include "base/console.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "install/package.h"
#include "platform/host.h"

namespace vonra::cli {

Result<void> RunInstall(const InstallOptions& options) {
  if (!config::Load()) {
    return Fail(
        Error("this machine is not enrolled yet \u2014 run 'vonra login --token <key>' first"));
  }
  // The package manager put the programs, the unit and the menu entry in
  // place: this user only registers them, whether or not the flag says so.
  if (install::Packaged()) {
    if (auto r = autostart::InstallPackaged(); !r) return r;
    Outf("\u2713  vonraio will start {}.\n", autostart::StartsWhen());
    return Ok();
  }
  if (options.autostart_only) {
    // The programs stay where they are; files and the entry are the
    // installer's affair.
    if (auto r = autostart::Install({}); !r) return r;
    Outf("\u2713  vonraio will start {}.\n", autostart::StartsWhen());
    return Ok();
  }
  // What can be checked is checked before anything changes; a step that
  // fails later puts back what the steps before it changed.
  auto dir = install::canonicalDir();
  if (!dir) return Fail(dir.error());
  if (auto r = autostart::CheckInstall(*dir); !r) return r;
  const autostart::Saved saved = autostart::Save();
  install::Changes changes;
  auto undo = [&](const Error& e) -> Result<void> {
    install::undoChanges(*dir, changes);
    autostart::Restore(saved);  // after the programs: the old agent starts from them
    return Fail(e);
  };
  auto relocated = install::relocate(changes);
  if (!relocated) return undo(relocated.error());
  if (auto r = autostart::Install(relocated->dir); !r) return undo(r.error());
  auto registered = appreg::Register(relocated->dir, build::kVersion);
  if (!registered) return undo(registered.error());
  install::keepChanges(relocated->dir, changes);
  auto link = install::linkCommand(relocated->dir);

  const auto status = autostart::Report();
  const auto log = autostart::LogPath();
  Outf("\n\u2713  vonraio is installed and running.\n");
  if (relocated->moved) Outf("   Installed in: {}\n", relocated->dir.string());
  if (status && !status->detail.empty()) Outf("   {}\n", status->detail);
  if (log) Outf("   Logs: {}\n", log->string());
  if (link && !link->path.empty() && !link->left_alone) {
    Outf("   Command: {}\n", link->path.string());
  }
  // Files of the user's own at our places stay as they are, and the user
  // learns what was not done.
  if (link && link->left_alone) {
    Outf("   Left alone: {} is not vonraio's, so the command was not linked there\n",
         link->path.string());
  }
  if (!registered->left_alone.empty()) {
    Outf("   Left alone: {} is not vonraio's, so no app entry was written\n",
         registered->left_alone.string());
  }
  // A user unit runs only while its user is logged in, unless the user
  // lingers: a machine nobody logs in to graphically is told so.
  const autostart::Sessions sessions = autostart::LoginSessions();
  if (sessions.graphical == false && sessions.lingering != true) {
    Outf(
        "   No graphical session: the agent stops when you log out and starts at your next "
        "login.\n"
        "   To run it from boot (a headless server), run as root: loginctl enable-linger {}\n",
        platform::AccountName().value_or("$USER"));
  }
  Outf("\n   Your machine is at {}/dashboard\n", build::kDashboardURL);
  Outf("   Remove it from your system's app list, or run: vonra uninstall\n");
  return Ok();
}

}  // namespace vonra::cli
