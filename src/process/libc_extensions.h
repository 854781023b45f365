// What starting programs uses of the C library beyond POSIX: glibc's
// extensions on Linux (libc_extensions_linux.cpp). Private to this folder.
#pragma once

#include <spawn.h>

namespace vonra::process::detail {

// The system's description of signal `sig` ("Killed"), or nullptr when it
// has none.
const char* SignalDescription(int sig);

// Adds to `actions` a change of the child's working folder to `dir`.
void AddChdir(posix_spawn_file_actions_t* actions, const char* dir);

// Adds to `actions` the closing of every descriptor from `lowest` up in the
// child.
void AddCloseFrom(posix_spawn_file_actions_t* actions, int lowest);

}  // namespace vonra::process::detail
