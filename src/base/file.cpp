#include "base/file.h"

#include <cctype>
#include <random>

namespace vonra {

namespace fs = std::filesystem;

fs::path PathFromUTF8(std::string_view text) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

Error PathError(std::string_view op, const fs::path& path, std::error_code ec) {
  std::string reason = ec.message();
  // The C library capitalises ("No such file or directory"); messages here
  // continue a sentence.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Errorf("{} {}: {}", op, path.string(), reason);
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  if (ec) return Fail(PathError("mkdir", fs::path(std::string(prefix)), ec));
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const fs::path dir = parent / fmt::format("{}{:08x}{:08x}", prefix, random(), random());
    // create_directory makes the folder or reports that it was there: a
    // folder somebody made in advance is never taken.
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(dir, ignored);
        return Fail(PathError("chmod", dir, ec));
      }
      return dir;
    }
    if (ec || attempt >= 16) {
      return Fail(PathError("mkdir", dir, ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
  }
}

Result<void> MakeDirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  fs::file_status status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return Ok();
    return Fail(PathError("mkdir", dir, std::make_error_code(std::errc::not_a_directory)));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (!fs::create_directory(dir, ec)) {
    if (!ec) return Ok();  // made by another process meanwhile
    return Fail(PathError("mkdir", dir, ec));
  }
  // create_directory applies the umask; the folder must be exactly `mode`.
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  if (ec) return Fail(PathError("chmod", dir, ec));
  return Ok();
}

}  // namespace vonra
