// vonrad with a log file: the agent in a task of its own under the tray,
// until Quit is chosen from the menu (or the process is ended from outside).
#pragma once

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "tray/tray.h"

namespace vonra::daemon {

// Points the process's output at `log_file`, runs the tray on `backend`
// with the agent beside it, and returns the exit status once the tray has
// quit: the agent is stopped first (its connection closed), waiting for it
// a short while at most. A forced upgrade (the relay refuses this version)
// ends the tray too, with status 1.
int Run(const std::filesystem::path& log_file, const std::shared_ptr<tray::Backend>& backend,
        tray::Options options = tray::DefaultOptions());

// The agent task: RunAgent with `log_file` (empty: output already goes where
// it should) until `ctx` ends. A start-up failure is written to the log with
// its time and once more, bare, to standard error, and the task ends; the
// tray stays. True when the relay demanded an upgrade (its notice written).
bool runAgentTask(const std::filesystem::path& log_file, const Context& ctx);

}  // namespace vonra::daemon
