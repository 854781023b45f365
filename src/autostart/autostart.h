// Starting the agent by itself when the user logs in, and starting,
// stopping and inspecting it from the commands. One registration per user:
// on Windows a Task Scheduler task ("vonraio"), on Linux a systemd user unit
// ("vonraio.service"), each running the background program `vonrad
// --log-file <log>` when it sits beside the console program, else `vonra up
// --log-file <log>`, as the user and without elevation. Everything is done by
// running the system's own programs and judging their status and output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::autostart {

struct Status {
  bool registered = false;
  bool running = false;
  // One line that names the registration ("Task Scheduler task \"vonraio\",
  // starts at logon"), or says there is none.
  std::string detail;
};

// Registers (or replaces) the registration for the programs in
// `program_dir` (empty: the running program's own folder), then starts it.
[[nodiscard]] Result<void> Install(const std::filesystem::path& program_dir);
// Registers the programs of the Debian package for this user and starts
// them: the package's own unit is enabled, nothing is written beside it.
// Refused while an installation of `vonra install` has a unit of the same
// name, which would run in its place.
[[nodiscard]] Result<void> InstallPackaged();
// Checks, before anything is written, what would make Install refuse the
// programs in `program_dir` once they are there: on Linux, no user service
// manager to register with, or a folder systemd cannot run a program from.
[[nodiscard]] Result<void> CheckInstall(const std::filesystem::path& program_dir);

// The registration as an install found it, so that an install that fails
// at a later step can put it back. Linux keeps the unit file and whether
// the agent ran; Windows keeps nothing (`kept` false).
struct Saved {
  bool kept = false;
  std::optional<std::string> definition;  // none: nothing was registered
  bool running = false;
};
Saved Save();
// Puts back what Save took: the old registration, or none, and the agent
// running again when it ran before; never fails.
void Restore(const Saved& saved);
// Stops the agent and removes the registration (and older ones); nothing
// registered is success.
[[nodiscard]] Result<void> Uninstall();
// Runs the registered agent now; one already running is success.
[[nodiscard]] Result<void> Start();
// Ends the registered agent's running instance; never fails.
[[nodiscard]] Result<void> Stop();
// Whether the agent is registered and running.
[[nodiscard]] Result<Status> Report();
// Stops the background agent and waits until it has gone, so that its
// program files can be replaced; never fails.
void StopRunningAgent();

// The agent's log file: "agent.log" in the `.vonra` folder (created if
// missing).
inline constexpr std::string_view kLogFileName = "agent.log";
[[nodiscard]] Result<std::filesystem::path> LogPath();

// What the login manager knows of this user's sessions (Linux: logind);
// a field it cannot tell stays empty, and both do on Windows.
struct Sessions {
  // A graphical session of the user is open now.
  std::optional<bool> graphical;
  // Lingering: the user's service manager, and so the agent, starts at boot
  // and keeps running without a login.
  std::optional<bool> lingering;
};
Sessions LoginSessions();

// How the messages of the commands name the moment the agent starts: "with
// Windows", or "at login".
std::string_view StartsWhen();

}  // namespace vonra::autostart
