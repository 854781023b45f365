#include "appreg/appreg.h"
#include "base/file.h"
#include "platform/paths.h"

namespace vonra::appreg {
namespace {

namespace fs = std::filesystem;

// The user's applications folder ($XDG_DATA_HOME/applications), where menus
// find desktop entries.
Result<fs::path> entryPath() {
  auto data = platform::DataDir();
  if (!data) return Fail(data.error());
  return *data / "applications" / "vonraio.desktop";
}

}  // namespace

Result<void> Register(const fs::path& /*dir*/, std::string_view version) {
  auto path = entryPath();
  if (!path) return Fail(Wrap("create application entry", path.error()));
  if (auto r = MakeDirs(path->parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
      !r) {
    return Fail(Wrap("create application entry", r.error()));
  }
  if (auto r = WriteFileAtomic(*path, desktopEntryText(version),
                               fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
      !r) {
    return Fail(Wrap("create application entry", r.error()));
  }
  return Ok();
}

Result<void> Unregister() {
  auto path = entryPath();
  if (!path) return Ok();
  std::error_code ec;
  if (!fs::remove(*path, ec) && ec) {
    return Fail(Wrap("remove application entry", PathError("remove", *path, ec)));
  }
  return Ok();
}

}  // namespace vonra::appreg
