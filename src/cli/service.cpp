// The subcommands of `vonra service` that are its own; its hidden install
// and uninstall run the top-level handlers (see root.cpp).
#include "autostart/autostart.h"
#include "base/console.h"
#include "cli/handlers.h"
#include "platform/host.h"

namespace vonra::cli {

Result<void> RunServiceStart() {
  if (auto r = autostart::Start(); !r) return r;
  Outf("\u2713  Started.\n");
  return Ok();
}

Result<void> RunServiceStop() {
  (void)autostart::Stop();
  Outf("\u2713  Stopped. It will start again at your next login.\n");
  return Ok();
}

Result<void> RunServiceStatus() {
  auto status = autostart::Report();
  if (!status) return Fail(status.error());
  if (!status->registered) {
    Outf("Not set to run in the background.\nSet it up with: vonra service install\n");
  } else if (status->running) {
    Outf("Running in the background.\n");
  } else {
    Outf("Registered, but not running right now.\n");
  }
  if (!status->detail.empty()) Outf("  {}\n", status->detail);
  if (const auto lingering = autostart::LoginSessions().lingering; lingering == true) {
    Outf("  Lingering: on \u2014 it starts at boot and runs without a login\n");
  } else if (lingering == false) {
    Outf(
        "  Lingering: off \u2014 it runs while you are logged in ('loginctl enable-linger {}' "
        "as root starts it at boot)\n",
        platform::AccountName().value_or("$USER"));
  }
  if (auto log = autostart::LogPath()) Outf("  Logs: {}\n", log->string());
  // What the agent itself says, when one runs for this user.
  if (auto summary = AgentSummary()) Outf("  {}\n", *summary);
  return Ok();
}

}  // namespace vonra::cli
