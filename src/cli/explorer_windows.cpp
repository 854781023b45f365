#include <windows.h>

#include <chrono>
#include <thread>

#include "base/console.h"
#include "cli/explorer.h"

namespace vonra::cli {

bool ExplainIfStartedFromExplorer() {
  // A console opened for this process alone has exactly one process
  // attached: us. From cmd.exe or PowerShell the shell is attached too; with
  // no console at all (output redirected by a service) the count is 0.
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return false;
  Errf("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return true;
}

}  // namespace vonra::cli
