// The uninstall entry in the current user's registry and the Start Menu
// shortcut, written, read back and removed. Under Wine the registry is the
// throw-away prefix's; on a machine where vonraio is installed the cases
// leave its entry alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "appreg/appreg.h"
#include "base/build_settings.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::appreg {
namespace {

namespace fs = std::filesystem;

// The uninstall key that Register writes; the helpers below read it directly instead of going
// through the code under test.
constexpr const wchar_t* kKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VonraAgent";

bool entryExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::optional<std::wstring> stringValue(const wchar_t* name) {
  wchar_t buf[1024];
  // RegGetValueW takes the size in bytes, and it fails, giving nullopt here, when the value is
  // missing, has another type, or needs more than 1024 wide characters with its terminator.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

std::optional<DWORD> dwordValue(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

void writeBytes(const fs::path& path, std::size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

class ApplicationEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping when the key already exists keeps these tests, and TearDown's Unregister, from
    // overwriting or deleting an installed copy's entry.
    if (entryExists()) GTEST_SKIP() << "an installed vonraio's entry exists; not touching it";
    // The blank in the folder name is what forces UninstallString to be quoted.
    dir_ = home_.Root() / "local" / "Ann Lee" / "vonraio";
    fs::create_directories(dir_);
    shortcut_ =
        home_.ConfigHome() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "vonraio.url";
  }
  void TearDown() override {
    // A skipped test never registered, so only tests that ran clean up; an entry left behind would
    // make every later test in this fixture skip.
    if (!IsSkipped()) (void)Unregister();
  }

  support::TempHome home_;
  fs::path dir_;
  fs::path shortcut_;
};

TEST_F(ApplicationEntry, RegisterWritesEveryValueAndTheShortcut) {
  writeBytes(dir_ / "vonra.exe", 10000);
  writeBytes(dir_ / "vonrad.exe", 2000);
  ASSERT_TRUE(Register(dir_, "1.2.3"));

  const std::wstring program = dir_.wstring() + L"\\vonra.exe";
  EXPECT_EQ(stringValue(L"DisplayName"), L"vonraio");
  EXPECT_EQ(stringValue(L"Publisher"), L"vonraio");
  EXPECT_EQ(stringValue(L"DisplayVersion"), L"1.2.3");
  EXPECT_EQ(stringValue(L"InstallLocation"), dir_.wstring());
  EXPECT_EQ(stringValue(L"DisplayIcon"), program);
  // Quoted: the folder has a blank in it.
  EXPECT_EQ(stringValue(L"UninstallString"), L"\"" + program + L"\" uninstall --yes");
  EXPECT_EQ(dwordValue(L"NoModify"), 1u);
  EXPECT_EQ(dwordValue(L"NoRepair"), 1u);
  EXPECT_EQ(dwordValue(L"EstimatedSize"), 11u);  // 12,000 bytes

  EXPECT_EQ(support::ReadText(shortcut_),
            std::string("[InternetShortcut]\r\nURL=") + build::kDashboardURL +
                "/dashboard\r\nIconFile=" + (dir_ / "vonra.exe").string() + "\r\nIconIndex=0\r\n");
  EXPECT_EQ(shortcutText((dir_ / "vonra.exe").string()), support::ReadText(shortcut_));
}

TEST_F(ApplicationEntry, TheShortcutNamesTheIconSoThatWindowsFindsItUnderANonASCIIProfile) {
  // C:\Users\Zoë: Windows reads the .url file in the ANSI code page.
  const fs::path dir = home_.Root() / fs::path(L"Zo\u00eb \u4e2d") / "vonraio";
  fs::create_directories(dir);
  writeBytes(dir / "vonra.exe", 10);
  ASSERT_TRUE(Register(dir, "1.2.3"));
  const std::string text = support::ReadText(shortcut_);
  const std::string key = "\r\nIconFile=";
  const std::size_t start = text.find(key);
  ASSERT_NE(start, std::string::npos) << text;
  const std::size_t end = text.find("\r\n", start + key.size());
  const std::string icon = text.substr(start + key.size(), end - start - key.size());
  // Read as the shell reads it, in the system's ANSI code page, the path
  // names the installed program.
  wchar_t acp[16] = L"0";
  DWORD acp_size = sizeof acp;
  RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"ACP",
               RRF_RT_REG_SZ, nullptr, acp, &acp_size);
  UINT code_page = static_cast<UINT>(std::wcstoul(acp, nullptr, 10));
  if (code_page == 0) code_page = GetACP();
  // The first call, with no buffer, returns the length in wide characters; the second fills a
  // string of exactly that size.
  const int n =
      MultiByteToWideChar(code_page, 0, icon.data(), static_cast<int>(icon.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, icon.data(), static_cast<int>(icon.size()), wide.data(), n);
  // equivalent compares the files themselves, so either a short or a long form of the path passes.
  EXPECT_TRUE(fs::equivalent(fs::path(wide), dir / "vonra.exe")) << icon;
  // The rest of the file is as always.
  EXPECT_EQ(text, shortcutText(icon));
}

// 4096 bytes is exactly 4 KB; once the file is removed the folder measures 0, and the second
// Register keeps the old EstimatedSize instead of writing 0.
TEST_F(ApplicationEntry, RegisteringAgainOverwritesAndKeepsAnOlderSizeWhenThereIsNone) {
  writeBytes(dir_ / "vonra.exe", 4096);
  ASSERT_TRUE(Register(dir_, "1.2.3"));
  EXPECT_EQ(dwordValue(L"EstimatedSize"), 4u);
  fs::remove(dir_ / "vonra.exe");
  ASSERT_TRUE(Register(dir_, "1.2.4"));
  EXPECT_EQ(stringValue(L"DisplayVersion"), L"1.2.4");
  EXPECT_EQ(dwordValue(L"EstimatedSize"), 4u);
}

TEST_F(ApplicationEntry, UnregisterRemovesBothAndSucceedsWhenNothingIsThere) {
  ASSERT_TRUE(Register(dir_, "1.2.3"));
  ASSERT_TRUE(entryExists());
  ASSERT_TRUE(fs::exists(shortcut_));
  auto removed = Unregister();
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(entryExists());
  EXPECT_FALSE(fs::exists(shortcut_));
  EXPECT_TRUE(Unregister()) << "nothing to remove is success";
}

TEST_F(ApplicationEntry, WithoutAppDataTheEntryIsWrittenWithoutAShortcut) {
  // Without APPDATA there is no folder for the Start Menu shortcut, yet Register still succeeds
  // with the registry entry alone.
  home_.Unset("APPDATA");
  ASSERT_TRUE(Register(dir_, "1.2.3"));
  EXPECT_TRUE(entryExists());
  EXPECT_FALSE(fs::exists(shortcut_));
  EXPECT_TRUE(Unregister());
  EXPECT_FALSE(entryExists());
}

}  // namespace
}  // namespace vonra::appreg
