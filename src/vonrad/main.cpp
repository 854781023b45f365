// vonrad: the agent in the background, under a tray icon. Started with
// --log-file (as the login registration does) it runs the agent and the
// tray; without it, it explains that it has no window and ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/file.h"
#include "base/os.h"
#include "cli/environment.h"
#include "daemon/command_line.h"
#include "daemon/daemon.h"
#include "daemon/explain.h"
#include "platform/arguments.h"
#include "tray/tray.h"

int main(int argc, char** argv) {
  using namespace vonra;
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  const daemon::Parsed parsed = daemon::ParseCommandLine(argc > 0 ? argv[0] : "vonrad", args);
  int status = parsed.exit_status;
  if (!parsed.message.empty()) Errf("{}", parsed.message);
  if (parsed.command_line) {
    if (parsed.command_line->log_file.empty()) {
      daemon::explainNoWindow();
      status = 0;
    } else {
      status = daemon::Run(PathFromUTF8(parsed.command_line->log_file),
                           tray::PlatformBackend({.systemd_service = cli::UnderSystemdService()}));
    }
  }
  // The agent's tasks may still be finishing: end here, without running
  // static destructors under them.
  std::fflush(nullptr);
  os::QuickExit(status);
}
