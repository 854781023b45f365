// Linux: a running program's file is replaced by a rename and removed while
// it runs, so install writes in place and uninstall deletes its own folder.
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

}  // namespace

Result<fs::path> canonicalDir() {
  return platform::InstallDir();
}

Result<void> copyFile(const fs::path& source, const fs::path& target) {
  auto bytes = ReadFile(source);
  if (!bytes) return Fail(Errorf("read {}: {}", source.string(), bytes.error().Message()));
  // A new file renamed over the old one: a running agent keeps its old
  // program, the next start gets the new one, and no half-written program
  // is ever seen.
  if (auto r = WriteFileAtomic(target, *bytes, kProgramMode); !r) {
    return Fail(Errorf("write {}: {}", target.string(), r.error().Message()));
  }
  return Ok();
}

void removeLegacyInstallDir(const fs::path&) {}  // no earlier folder on Linux

bool removesOwnFolder() {
  return true;
}

Result<void> relaunchOutsideInstallDir(const fs::path&, bool) {
  return Fail(Error("not needed on this platform"));
}

Result<fs::path> linkCommand(const fs::path& dir) {
  auto link = commandLink();
  if (!link) return fs::path();
  std::error_code ec;
  if (!fs::is_directory(link->parent_path(), ec)) return fs::path();  // not the user's habit
  const fs::path target = dir / platform::kProgramFile;
  if (fs::is_symlink(*link, ec)) {
    if (fs::read_symlink(*link, ec) == target) return *link;
    fs::remove(*link, ec);
  } else if (fs::exists(*link, ec)) {
    return fs::path();  // a file of the user's own: left alone
  }
  fs::create_symlink(target, *link, ec);
  if (ec) return Fail(PathError("symlink", *link, ec));
  return *link;
}

void unlinkCommand(const fs::path& dir) {
  auto link = commandLink();
  if (!link) return;
  std::error_code ec;
  if (fs::is_symlink(*link, ec) && fs::read_symlink(*link, ec).parent_path() == dir) {
    fs::remove(*link, ec);
  }
}

}  // namespace vonra::install
