// What the tray's menu starts on this platform: the program that opens an
// address or a file, and the console program's update.
#pragma once

#include <filesystem>
#include <string>

#include "process/process.h"
#include "tray/tray.h"

namespace vonra::tray {

// Opens `target` (a web address or a file) with the program the desktop
// associates with it, without waiting; a failure to start is logged and
// otherwise ignored. Windows: rundll32 url.dll,FileProtocolHandler; Linux:
// xdg-open, outside the service (outsideService).
void openWithDesktop(const std::string& target, const DesktopOptions& desktop);

// Starts `program update`. Windows: in a console window of its own, let go
// at once. Linux: without a terminal, its output going where this
// process's goes (the agent's log), its result logged when it ends, outside
// the service (outsideService).
void startUpdate(const std::filesystem::path& program, const DesktopOptions& desktop);

// `cmd` as it must be started when a systemd service runs this process
// (`desktop.systemd_service`), so that stopping the service does not end it
// too: in a scope of its own through systemd-run. Unchanged otherwise, and
// when systemd-run is missing.
process::Command outsideService(process::Command cmd, const DesktopOptions& desktop);

}  // namespace vonra::tray
