// Linux: a running program's file is replaced by a rename and removed while
// it runs, so install writes in place and uninstall deletes its own folder.
// Nothing holds a replaced program either, so a failed install can put it
// back.
#include "base/file.h"
#include "install/install.h"
#include "platform/executable.h"
#include "platform/paths.h"

namespace vonra::install {
namespace {

namespace fs = std::filesystem;

constexpr auto kProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

Result<fs::path> commandLink() {
  auto home = platform::HomeDir();
  if (!home) return Fail(home.error());
  return *home / ".local" / "bin" / platform::kProgramFile;
}

// Whether `link` is the link install makes: a symbolic link to the program
// in `dir`. Anything else at its place is the user's.
bool ourLink(const fs::path& link, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_symlink(link, ec)) return false;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return false;
  if (target.is_relative()) target = link.parent_path() / target;
  return target.lexically_normal() == (dir / platform::kProgramFile).lexically_normal();
}

// Keeps the program at `target` as "<target>.old" (a second name for the
// same file where the file system allows it, else a copy) until the
// install has succeeded. Without such a copy a failed install leaves the
// new program, as before.
void keepReplaced(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return;
  fs::path old = target;
  old += ".old";
  fs::remove(old, ec);
  fs::create_hard_link(target, old, ec);
  if (ec) fs::copy_file(target, old, ec);
}

// What install puts in its folder: the programs, the copies kept while a
// run is under way, and the temporary files of a write cut short
// (WriteFileAtomic's ".<name>.tmp-…").
bool installsName(const std::string& name) {
  for (const std::string program : {platform::kProgramFile, platform::kDaemonFile}) {
    if (name == program || name == program + ".old" || name.starts_with("." + program + ".tmp-")) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<fs::path> canonicalDir() {
  return platform::InstallDir();
}

Result<void> copyFile(const fs::path& source, const fs::path& target) {
  auto bytes = ReadFile(source);
  if (!bytes) return Fail(Errorf("read {}: {}", source.string(), bytes.error().Message()));
  keepReplaced(target);
  // A new file renamed over the old one: a running agent keeps its old
  // program, the next start gets the new one, and no half-written program
  // is ever seen.
  if (auto r = WriteFileAtomic(target, *bytes, kProgramMode); !r) {
    return Fail(Errorf("write {}: {}", target.string(), r.error().Message()));
  }
  return Ok();
}

void undoChanges(const fs::path& dir, const Changes& changes) {
  std::error_code ec;
  for (auto w = changes.written.rbegin(); w != changes.written.rend(); ++w) {
    fs::path old = w->target;
    old += ".old";
    if (!w->replaced) {
      fs::remove(w->target, ec);
    } else if (fs::exists(old, ec)) {
      fs::rename(old, w->target, ec);
    }
  }
  if (changes.made_dir) fs::remove(dir, ec);  // only once empty
}

void keepChanges(const fs::path& dir, const Changes&) {
  sweepReplaced(dir);
}

Result<void> removeInstallation(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return Ok();
  fs::directory_iterator entries(folder, ec);
  if (ec) return Fail(PathError("open", folder, ec));
  bool others = false;
  for (const auto& entry : entries) {
    if (!installsName(entry.path().filename().string())) {
      others = true;
      continue;
    }
    if (!fs::remove(entry.path(), ec) && ec) return Fail(PathError("remove", entry.path(), ec));
  }
  if (others) {
    return Fail(Errorf("kept {}: it holds files that are not vonraio's", folder.string()));
  }
  if (!fs::remove(folder, ec) && ec) return Fail(PathError("remove", folder, ec));
  return Ok();
}

void removeLegacyInstallDir(const fs::path&) {}  // no earlier folder on Linux

void sweepUninstallCopies() {}  // uninstall makes no copy here

bool removesOwnFolder() {
  return true;
}

Result<void> relaunchOutsideInstallDir(const fs::path&, bool) {
  return Fail(Error("not needed on this platform"));
}

Result<CommandLink> linkCommand(const fs::path& dir) {
  auto link = commandLink();
  if (!link) return CommandLink{};
  std::error_code ec;
  if (!fs::is_directory(link->parent_path(), ec)) return CommandLink{};  // not the user's habit
  if (ourLink(*link, dir)) return CommandLink{*link, false};
  if (fs::symlink_status(*link, ec).type() != fs::file_type::not_found) {
    return CommandLink{*link, true};
  }
  fs::create_symlink(dir / platform::kProgramFile, *link, ec);
  if (ec) return Fail(PathError("symlink", *link, ec));
  return CommandLink{*link, false};
}

void unlinkCommand(const fs::path& dir) {
  auto link = commandLink();
  if (!link || !ourLink(*link, dir)) return;
  std::error_code ec;
  fs::remove(*link, ec);
}

}  // namespace vonra::install
