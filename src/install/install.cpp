/*
 * Places the program's files in the canonical folder and cleans up after replacements and
 * uninstalls. installedDir reports the folder only when the running executable already lives
 * there. relocate sweeps stale uninstall copies and leftover .old files on every call, then, when
 * running from elsewhere, stops the agent and copies the program and daemon files in, recording
 * each change in Changes. scheduleRemoval deletes a folder, retrying on failure.
 */
#include "install/install.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "autostart/autostart.h"
#include "base/file.h"
#include "platform/executable.h"

namespace vonra::install {
namespace {

namespace fs = std::filesystem;

// Folders compare as cleaned paths, letter case ignored (Windows' rule; on
// Linux two folders differing in case alone are not met in practice).
std::string folderKey(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  // Trailing separators are dropped so "C:\Prog\" and "C:\Prog" compare equal; the size > 1 guard
  // keeps a lone root "/" intact.
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
    s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<fs::path> installedDir() {
  auto dir = canonicalDir();
  if (!dir || dir->empty()) return std::nullopt;
  auto self = platform::ExecutablePath();
  if (!self) return std::nullopt;
  if (folderKey(self->parent_path()) != folderKey(*dir)) return std::nullopt;
  return *dir;
}

void sweepReplaced(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // size > 4 skips a file named just ".old".
    if (name.size() > 4 && name.ends_with(".old")) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);  // a program still running stays
    }
  }
}

bool isStaleUninstallCopy(const TempEntry& entry) {
  std::string_view name = entry.name;
  if (!name.starts_with(kUninstallCopyPrefix) || !name.ends_with(kUninstallCopySuffix)) {
    return false;
  }
  name.remove_prefix(kUninstallCopyPrefix.size());
  name.remove_suffix(kUninstallCopySuffix.size());
  // Only a nonempty all-digit middle counts, e.g. prefix + "123" + suffix; the entry must also be
  // a plain file, marked own, and at least kUninstallCopyMinAge old.
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return entry.plain_file && entry.own && entry.age >= kUninstallCopyMinAge;
}

Result<Relocated> relocate(Changes& changes) {
  auto dir = canonicalDir();
  if (!dir) return Fail(dir.error());
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  sweepUninstallCopies();
  // Already running from the folder: only .old files are swept and nothing is copied.
  if (folderKey(self->parent_path()) == folderKey(*dir)) {
    sweepReplaced(*dir);
    return Relocated{*dir, false};
  }
  sweepReplaced(*dir);
  autostart::StopRunningAgent();
  constexpr auto kProgramDir = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
  std::error_code ec;
  // Read before MakeDirs, so it is true only when nothing existed at the path, not even a dangling
  // symlink.
  changes.made_dir = fs::symlink_status(*dir, ec).type() == fs::file_type::not_found;
  if (auto r = MakeDirs(*dir, kProgramDir); !r) {
    return Fail(Errorf("create {}: {}", dir->string(), r.error().Message()));
  }
  for (const char* name : {platform::kProgramFile, platform::kDaemonFile}) {
    const fs::path source = self->parent_path() / name;
    // A file absent beside the running program is skipped, not an error.
    if (!fs::is_regular_file(source, ec)) continue;
    const fs::path target = *dir / name;
    // Noted before the write: a write that fails half-way is undone too.
    changes.written.push_back(
        {target, fs::symlink_status(target, ec).type() != fs::file_type::not_found});
    if (auto r = copyFile(source, target); !r) return Fail(r.error());
  }
  removeLegacyInstallDir(*dir);
  return Relocated{*dir, true};
}

Result<void> scheduleRemoval(const fs::path& folder) {
  std::error_code ec;
  // Up to 25 attempts 200 ms apart, 24 sleeps or about 4.8 s of waiting, before failing with the
  // last error.
  for (int attempt = 1;; ++attempt) {
    ec.clear();
    fs::remove_all(folder, ec);
    if (!ec) return Ok();
    if (attempt == 25) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Fail(Errorf("could not remove {} (delete it by hand): {}", folder.string(), ec.message()));
}

}  // namespace vonra::install
