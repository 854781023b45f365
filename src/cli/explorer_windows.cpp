#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/wide_text.h"
#include "cli/explorer.h"

namespace vonra::cli {
namespace {

// A console opened for this process alone has exactly one process attached:
// us. From cmd.exe or PowerShell the shell is attached too; with no console
// at all (output redirected by a service) the count is 0.
bool ownConsole() {
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

// The image name of the process that started this one, as a snapshot of the
// system's processes has it ("explorer.exe"); empty when it cannot be found
// (the parent has ended, or the snapshot fails).
std::string parentImageName() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  struct Entry {
    DWORD id;
    DWORD parent;
    std::wstring image;
  };
  std::vector<Entry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  CloseHandle(snapshot);
  const DWORD self = GetCurrentProcessId();
  for (const Entry& e : entries) {
    if (e.id != self) continue;
    for (const Entry& p : entries) {
      if (p.id == e.parent) return UTF8FromWide(p.image);
    }
    return {};
  }
  return {};
}

}  // namespace

bool ExplainIfStartedFromExplorer(std::size_t arg_count) {
  if (!startedByDoubleClick(arg_count, ownConsole(), parentImageName)) return false;
  Errf("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return true;
}

}  // namespace vonra::cli
