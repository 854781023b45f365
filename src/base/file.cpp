#include "base/file.h"

#include <cctype>
#include <utility>

#include "base/text.h"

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
  // A path may carry a name from outside (an archive member's): shown as
  // it is only when every character is printable.
  return Errorf("{} {}: {}", op, QuoteUnprintable(path.string()), reason);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kNoHandle)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    closeHandle();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

NewFile::~NewFile() {
  closeHandle();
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
