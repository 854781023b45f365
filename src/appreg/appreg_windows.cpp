#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <system_error>

#include "appreg/appreg.h"
#include "base/file.h"
#include "base/wide_text.h"
#include "platform/paths.h"

namespace vonra::appreg {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VonraAgent";

Error systemError(LSTATUS code) {
  return Error(std::error_code(static_cast<int>(code), std::system_category()).message());
}

Result<void> setString(HKEY key, const char* name, const std::wstring& value) {
  const LSTATUS rc = RegSetValueExW(key, WideFromUTF8(name).c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Fail(Wrap(fmt::format("set {}", name), systemError(rc)));
  return Ok();
}

Result<void> setDword(HKEY key, const char* name, DWORD value) {
  const LSTATUS rc = RegSetValueExW(key, WideFromUTF8(name).c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (rc != ERROR_SUCCESS) return Fail(Wrap(fmt::format("set {}", name), systemError(rc)));
  return Ok();
}

Result<void> writeUninstallEntry(const fs::path& dir, std::string_view version) {
  HKEY key = nullptr;
  const LSTATUS rc =
      RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Wrap("create uninstall entry", systemError(rc)));
  struct Closer {
    HKEY key;
    ~Closer() { RegCloseKey(key); }
  } closer{key};
  const std::wstring program = (dir / "vonra.exe").wstring();
  const std::pair<const char*, std::wstring> strings[] = {
      {"DisplayName", L"vonraio"},
      {"Publisher", L"vonraio"},
      {"DisplayVersion", WideFromUTF8(version)},
      {"InstallLocation", dir.wstring()},
      {"DisplayIcon", program},
      {"UninstallString", L"\"" + program + L"\" uninstall --yes"},
  };
  for (const auto& [name, value] : strings) {
    if (auto r = setString(key, name, value); !r) return r;
  }
  for (const char* name : {"NoModify", "NoRepair"}) {
    if (auto r = setDword(key, name, 1); !r) return r;
  }
  const auto size = static_cast<DWORD>(dirSizeKB(dir) & 0xFFFFFFFFu);
  if (size > 0) (void)setDword(key, "EstimatedSize", size);
  return Ok();
}

Result<fs::path> shortcutPath() {
  auto appdata = platform::ConfigDir();
  if (!appdata) return Fail(Error("APPDATA is not set"));
  return *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "vonraio.url";
}

// The system's ANSI code page, the one the shell reads the file in. Not
// GetACP: a manifest may give this process UTF-8 as its own.
UINT systemANSICodePage() {
  wchar_t text[16] = {};
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"ACP",
                   RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
    const unsigned long code_page = std::wcstoul(text, nullptr, 10);
    if (code_page != 0) return static_cast<UINT>(code_page);
  }
  return GetACP();
}

// The installed vonra.exe as the shortcut names it (shortcutIconPath): its
// long form, its short 8.3 form, and its bytes in the ANSI code page when
// they hold every character of it.
std::string iconFile(const fs::path& dir) {
  const std::wstring path = (dir / "vonra.exe").wstring();
  std::wstring short_path(MAX_PATH, L'\0');
  DWORD n =
      GetShortPathNameW(path.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
  if (n > short_path.size()) {
    short_path.resize(n);
    n = GetShortPathNameW(path.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
  }
  short_path.resize(n < short_path.size() ? n : 0);  // 0: none (no such file, no 8.3 names)

  // Where the system's code page is UTF-8 the conversion is refused and the
  // path stays as it is, which is then what the shell reads.
  const UINT code_page = systemANSICodePage();
  std::optional<std::string> ansi;
  BOOL lossy = FALSE;
  const int size = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, path.data(),
                                       static_cast<int>(path.size()), nullptr, 0, nullptr, &lossy);
  if (size > 0 && !lossy) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, path.data(), static_cast<int>(path.size()),
                        bytes.data(), size, nullptr, &lossy);
    if (!lossy) ansi = std::move(bytes);
  }
  return shortcutIconPath(UTF8FromWide(path), UTF8FromWide(short_path), ansi);
}

Result<void> writeStartMenuShortcut(const fs::path& dir) {
  auto path = shortcutPath();
  if (!path) return Fail(path.error());
  if (auto r = MakeDirs(path->parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
      !r) {
    return r;
  }
  return WriteFileAtomic(*path, shortcutText(iconFile(dir)),
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
}

}  // namespace

Result<Registered> Register(const fs::path& dir, std::string_view version) {
  if (auto r = writeUninstallEntry(dir, version); !r) return Fail(r.error());
  (void)writeStartMenuShortcut(dir);  // the entry is what matters
  return Registered{};
}

Result<void> Unregister() {
  const LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return Fail(Wrap("remove uninstall entry", systemError(rc)));
  }
  auto path = shortcutPath();
  if (!path) return Ok();
  std::error_code ec;
  if (!fs::remove(*path, ec) && ec)
    return Fail(Wrap("remove Start Menu entry", Error(ec.message())));
  return Ok();
}

}  // namespace vonra::appreg
