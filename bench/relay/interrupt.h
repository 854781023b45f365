// Ctrl-C, or a termination signal, in the middle of a run: the scratch
// folders of the run are removed before the program ends, and the programs
// it started end with it (see Child).
#pragma once

#include <filesystem>

namespace vonra::bench {

// Takes over SIGINT, SIGTERM and SIGHUP; call first in main, before any
// other thread starts.
void HandleInterrupts();

// A folder to remove should the run be interrupted, until Forget().
void RemoveOnInterrupt(const std::filesystem::path& dir);
void ForgetOnInterrupt(const std::filesystem::path& dir);

}  // namespace vonra::bench
