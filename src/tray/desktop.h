// What the tray's menu starts on this platform: the program that opens an
// address or a file, and the console program's update.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.h"
#include "tray/tray.h"

namespace vonra::tray {

// Opens `target` (a web address or a file) with the program the desktop
// associates with it, without waiting; a failure to start is logged and
// otherwise ignored. Windows: rundll32 url.dll,FileProtocolHandler; Linux:
// xdg-open, outside the service (outsideService), with the desktop
// session's variables from the service manager (sessionEnvironment).
void openWithDesktop(const std::string& target, const DesktopOptions& desktop);

// Starts `program update`. Windows: in a console window of its own, let go
// at once. Linux: without a terminal, its output going where this
// process's goes (the agent's log), its result logged when it ends, outside
// the service (outsideService).
void startUpdate(const std::filesystem::path& program, const DesktopOptions& desktop);

// Runs `program doctor --json` in a task of its own, writes its report to
// `report_file` (owner-only) and puts it on the clipboard: Windows, the
// clipboard API; Linux, wl-copy or xclip in the desktop session
// (clipboardCommand), or, with neither, opens the file (openWithDesktop).
void copyDiagnostics(const std::filesystem::path& program, const std::filesystem::path& report_file,
                     const DesktopOptions& desktop);

// `cmd` as it must be started when a systemd service runs this process
// (`desktop.systemd_service`), so that stopping the service does not end it
// too: in a scope of its own through systemd-run. Unchanged otherwise, and
// when systemd-run is missing.
process::Command outsideService(process::Command cmd, const DesktopOptions& desktop);

// Linux: the desktop session's variables (DISPLAY, WAYLAND_DISPLAY,
// XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, the XDG_* ones and the desktop's
// own names) as "NAME=value" entries, from the user's service manager's
// environment as `systemctl --user show-environment` prints it (values
// with special characters in $'…' quoting). A service started at login
// before the desktop exported them does not have them; the manager has them
// once the desktop is up, and its values are also the current session's
// after a new login.
std::vector<std::string> sessionEnvironment(std::string_view manager_environment);

}  // namespace vonra::tray
