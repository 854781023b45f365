#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/wide_text.h"
#include "support/system.h"

namespace vonra::support {

// Names and values are UTF-8 here, as everywhere in the tests.
// _wputenv_s changes the C runtime's copies (getenv, _wgetenv) and the
// system's (GetEnvironmentVariableW, child processes) together.
void SetEnvVar(const std::string& name, const std::string& value) {
  ::_wputenv_s(WideFromUTF8(name).c_str(), WideFromUTF8(value).c_str());
}

void UnsetEnvVar(const std::string& name) {
  ::_wputenv_s(WideFromUTF8(name).c_str(), L"");
}

std::filesystem::path MakeTempDir(std::string_view prefix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(rng()));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

std::size_t ThreadsOfThisProcess() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}

ThreadID ThisThreadID() {
  return ::GetCurrentThreadId();
}

bool ThreadWaits(ThreadID thread) {
  // The system's list of processes and their threads, each with its
  // scheduling state; the buffer grows until the list fits.
  using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return true;
  constexpr int kSystemProcessInformation = 5;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  LONG status = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    status =
        query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != kInfoLengthMismatch) break;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
  }
  if (status < 0) return true;
  const auto self = static_cast<ULONG_PTR>(::GetCurrentProcessId());
  for (std::size_t at = 0;;) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[at]);
    if (reinterpret_cast<ULONG_PTR>(process->UniqueProcessId) == self) {
      const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
      for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
        if (reinterpret_cast<ULONG_PTR>(threads[i].ClientId.UniqueThread) != thread) continue;
        // Ready (1), running (2), standby (3) and deferred ready (7) are
        // the states of a thread that is not waiting.
        const ULONG state = threads[i].ThreadState;
        return state != 1 && state != 2 && state != 3 && state != 7;
      }
      return false;  // no such thread: it has ended
    }
    if (process->NextEntryOffset == 0) return true;
    at += process->NextEntryOffset;
  }
}

std::string NoSuchFileText() {
  std::string text = std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool MakePipe(int fds[2]) {
  return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0;
}

std::vector<std::pair<std::string, std::string>> PlatformFolderVariables(
    const std::filesystem::path& home, const std::filesystem::path& config,
    const std::filesystem::path& local) {
  return {{"USERPROFILE", home.string()},
          {"APPDATA", config.string()},
          {"LOCALAPPDATA", local.string()}};
}

}  // namespace vonra::support
