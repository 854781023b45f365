// Windows: a running program's file can be renamed but not overwritten or
// deleted. Install moves it aside; uninstall hands over to a copy of itself
// outside the folder.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <cstdint>
#include <vector>

#include "base/file.h"
#include "base/wide_text.h"
#include "install/install.h"
#include "platform/executable.h"
#include "platform/paths.h"
#include "process/process.h"

namespace vonra::install {
namespace {

namespace fs = std::filesystem;

constexpr auto kProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

std::string folderKey(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
    s.pop_back();
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<void> writeProgram(const fs::path& target, const std::string& bytes) {
  HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(
        Error(std::error_code(static_cast<int>(GetLastError()), std::system_category()).message()));
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    return Fail(Error(std::error_code(static_cast<int>(err), std::system_category()).message()));
  }
  return Ok();
}

// The security identifier of the user this process runs as; empty when the
// token cannot be read.
std::vector<BYTE> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::vector<BYTE> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

std::uint64_t ticks(const FILETIME& t) {  // 100 ns since 1601
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

void sweepUninstallCopies() {
  std::vector<BYTE> user = currentUserSid();
  if (user.empty()) return;
  const fs::path dir = platform::TempDir();
  const std::wstring pattern =
      (dir / (WideFromUTF8(kUninstallCopyPrefix) + L"*" + WideFromUTF8(kUninstallCopySuffix)))
          .wstring();
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  do {
    // Everything is judged, and the file deleted, through one handle that
    // names the entry itself (a link is not followed), so it cannot be
    // swapped for another file in between.
    const fs::path path = dir / found.cFileName;
    HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;  // a folder, or not ours to open
    TempEntry entry{.name = UTF8FromWide(found.cFileName)};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
      entry.plain_file =
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      const std::uint64_t written = ticks(info.ftLastWriteTime);
      const std::uint64_t at = ticks(now);
      entry.age = std::chrono::seconds(at > written ? (at - written) / 10'000'000 : 0);
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) == ERROR_SUCCESS) {
      entry.own = owner != nullptr && EqualSid(owner, user.data());
      LocalFree(descriptor);
    }
    if (isStaleUninstallCopy(entry)) {
      // Refused while the copy still runs (its image is mapped): it stays.
      FILE_DISPOSITION_INFO dispose{};
      dispose.DeleteFile = TRUE;
      SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
    }
    CloseHandle(h);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

Result<fs::path> canonicalDir() {
  auto local = platform::DataDir();
  if (!local) return Fail(Error("LOCALAPPDATA is not set"));
  return *local / platform::kProductFolder;
}

Result<void> copyFile(const fs::path& source, const fs::path& target) {
  auto bytes = ReadFile(source);
  if (!bytes) return Fail(Errorf("read {}: {}", source.string(), bytes.error().Message()));
  if (writeProgram(target, *bytes)) return Ok();
  // Most likely the program is running: move it aside and write anew.
  fs::path aside = target;
  aside += ".old";
  if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(Errorf(
        "write {} (in use, and could not be moved aside): {}", target.string(),
        std::error_code(static_cast<int>(GetLastError()), std::system_category()).message()));
  }
  if (auto r = writeProgram(target, *bytes); !r) {
    return Fail(Errorf("write {}: {}", target.string(), r.error().Message()));
  }
  return Ok();
}

// A program moved aside may still run (the update's `vonra`): the run
// leaves what it did, and the next run sweeps what was moved aside.
void undoChanges(const fs::path&, const Changes&) {}

void keepChanges(const fs::path&, const Changes&) {}

Result<void> removeInstallation(const fs::path& folder) {
  return scheduleRemoval(folder);
}

void removeLegacyInstallDir(const fs::path& folder) {
  auto local = platform::DataDir();
  if (!local) return;
  const fs::path legacy = *local / "Vonra";
  if (folderKey(legacy) == folderKey(folder)) return;
  std::error_code ec;
  if (fs::exists(legacy, ec)) fs::remove_all(legacy, ec);
}

bool removesOwnFolder() {
  return false;
}

Result<void> relaunchOutsideInstallDir(const fs::path& folder, bool purge) {
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  auto bytes = ReadFile(*self);
  if (!bytes) return Fail(bytes.error());
  // Copies of earlier uninstalls go first: each is as large as the program.
  // This one stays until the next sweep, since a running program's file
  // cannot be deleted, by itself or by anyone, while it runs.
  sweepUninstallCopies();
  // A name of its own, made exclusively: a file someone else put in the
  // temporary folder is never what runs.
  auto copy = WriteNewFile(platform::TempDir(), kUninstallCopyPrefix, kUninstallCopySuffix, *bytes,
                           kProgramMode);
  if (!copy) return Fail(copy.error());
  std::vector<std::string> args = {"uninstall", "--yes", "--program-dir", folder.string()};
  if (purge) args.push_back("--purge");
  auto started =
      process::Start(process::Command{.name = copy->string(), .args = args, .env = {}, .dir = {}});
  if (!started) return Fail(started.error());
  return Ok();
}

Result<CommandLink> linkCommand(const fs::path&) {
  return CommandLink{};
}

void unlinkCommand(const fs::path&) {}

}  // namespace vonra::install
