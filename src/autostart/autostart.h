// Starting the agent by itself when the user logs in, and starting,
// stopping and inspecting it from the commands. One registration per user:
// on Windows a Task Scheduler task ("vonraio"), on Linux a systemd user unit
// ("vonraio.service"), each running the background program `vonrad
// --log-file <log>` when it sits beside the console program, else `vonra up
// --log-file <log>`, as the user and without elevation. Everything is done by
// running the system's own programs and judging their status and output.
#pragma once

#include <filesystem>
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
[[nodiscard]] Result<std::filesystem::path> LogPath();

// How the messages of the commands name the moment the agent starts: "with
// Windows", or "at login".
std::string_view StartsWhen();

}  // namespace vonra::autostart
