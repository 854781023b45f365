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

enum class Owner { kNone, kUs, kUser };

// Whose file sits at `path`: ours is a plain file with the X-Vonraio-Version
// key that Register writes; anything else there (another entry of the same
// name, a link, a file that cannot be read) is the user's.
Owner ownerOf(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return Owner::kNone;
  if (st.type() != fs::file_type::regular) return Owner::kUser;
  auto text = ReadFile(path);
  if (!text) return Owner::kUser;
  constexpr std::string_view kMarker = "X-Vonraio-Version=";
  const bool marked =
      text->starts_with(kMarker) || text->find("\n" + std::string(kMarker)) != std::string::npos;
  return marked ? Owner::kUs : Owner::kUser;
}

}  // namespace

Result<Registered> Register(const fs::path& /*dir*/, std::string_view version) {
  auto path = entryPath();
  if (!path) return Fail(Wrap("create application entry", path.error()));
  if (ownerOf(*path) == Owner::kUser) return Registered{*path};
  auto text = desktopEntryText(version);
  if (!text) return Fail(Wrap("create application entry", text.error()));
  if (auto r = MakeDirs(path->parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
      !r) {
    return Fail(Wrap("create application entry", r.error()));
  }
  if (auto r = WriteFileAtomic(*path, *text,
                               fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
      !r) {
    return Fail(Wrap("create application entry", r.error()));
  }
  return Registered{};
}

Result<void> Unregister() {
  auto path = entryPath();
  if (!path) return Ok();
  if (ownerOf(*path) != Owner::kUs) return Ok();  // nothing of ours there
  std::error_code ec;
  if (!fs::remove(*path, ec) && ec) {
    return Fail(Wrap("remove application entry", PathError("remove", *path, ec)));
  }
  return Ok();
}

}  // namespace vonra::appreg
