// The sweep of uninstall copies on Windows: in a temporary folder of the
// test's own, copies older than a minute go, and everything else stays: a
// fresh copy, a running one, other names, a folder of the same name.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "install/install.h"
#include "support/temp_home.h"

namespace vonra::install {
namespace {

namespace fs = std::filesystem;

void makeOld(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{};
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= 3600ull * 10'000'000;  // an hour ago
  FILETIME old{t.LowPart, t.HighPart};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &old));
  CloseHandle(h);
}

TEST(SweepUninstallCopies, DeletesOnlyOldCopiesThatNoLongerRun) {
  support::TempHome home;
  const fs::path temp = home.Root() / "temp";
  fs::create_directories(temp);
  home.Set("TMP", temp.string());
  home.Set("TEMP", temp.string());

  for (const char* name : {"vonra-uninstall-1.exe", "vonra-uninstall-22.exe", "vonra-uninstall.exe",
                           "other-uninstall-3.exe", "vonra-uninstall-4.exe"}) {
    std::ofstream(temp / name, std::ios::binary) << "MZ";
  }
  fs::create_directories(temp / "vonra-uninstall-5.exe");
  for (const char* name : {"vonra-uninstall-1.exe", "vonra-uninstall-22.exe", "vonra-uninstall.exe",
                           "other-uninstall-3.exe", "vonra-uninstall-5.exe"}) {
    makeOld(temp / name);
  }
  // A running copy: this test program's own file, copied under the name
  // and started.
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const fs::path running = temp / "vonra-uninstall-6.exe";
  ASSERT_TRUE(fs::copy_file(self, running));
  makeOld(running);
  std::wstring command = L"\"" + running.wstring() + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(running.c_str(), command.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));

  sweepUninstallCopies();

  EXPECT_FALSE(fs::exists(temp / "vonra-uninstall-1.exe"));
  EXPECT_FALSE(fs::exists(temp / "vonra-uninstall-22.exe"));
  EXPECT_TRUE(fs::exists(temp / "vonra-uninstall-4.exe")) << "just written";
  EXPECT_TRUE(fs::exists(temp / "vonra-uninstall.exe")) << "not a name of ours";
  EXPECT_TRUE(fs::exists(temp / "other-uninstall-3.exe"));
  EXPECT_TRUE(fs::is_directory(temp / "vonra-uninstall-5.exe"));
  EXPECT_TRUE(fs::exists(running)) << "still running";

  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  sweepUninstallCopies();
  EXPECT_FALSE(fs::exists(running)) << "gone once it has ended";
}

}  // namespace
}  // namespace vonra::install
