#include <signal.h>
#include <spawn.h>
#include <string.h>

#include "process/libc_extensions.h"

namespace vonra::process::detail {

const char* SignalDescription(int sig) {
  return ::sigdescr_np(sig);
}

void AddChdir(posix_spawn_file_actions_t* actions, const char* dir) {
  posix_spawn_file_actions_addchdir_np(actions, dir);
}

void AddCloseFrom(posix_spawn_file_actions_t* actions, int lowest) {
  posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

}  // namespace vonra::process::detail
