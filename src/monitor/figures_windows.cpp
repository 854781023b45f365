#include <windows.h>
// after windows.h
#include <psapi.h>
#include <tlhelp32.h>

#include "monitor/figures.h"

namespace vonra::monitor {
namespace {

std::int64_t threadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  std::int64_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snap, &entry); more; more = ::Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  figures.pid = static_cast<std::int64_t>(::GetCurrentProcessId());
  PROCESS_MEMORY_COUNTERS memory{};
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory)) {
    figures.rss_bytes = static_cast<std::int64_t>(memory.WorkingSetSize);
  }
  figures.threads = threadCount();
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) figures.descriptors = handles;
  figures.uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - ProcessStart());
  return figures;
}

}  // namespace vonra::monitor
