/*
 * Decides whether the running program is a file of the Debian package by reading dpkg's list for
 * it. Packaged resolves the executable's links, then ownedBy looks for that real path in the list,
 * first as an exact line, then by resolving listed paths with the same file name.
 */
#include "install/package.h"

#include <string>

#include "base/file.h"
#include "platform/executable.h"

namespace vonra::install {

namespace fs = std::filesystem;

bool listsFile(std::string_view list_text, const fs::path& program) {
  const std::string wanted = program.string();
  while (!list_text.empty()) {
    const std::size_t end = list_text.find('\n');
    if (list_text.substr(0, end) == wanted) return true;
    // A last line without '\n' gives npos, so the whole rest is dropped and the loop ends.
    list_text.remove_prefix(end == std::string_view::npos ? list_text.size() : end + 1);
  }
  return false;
}

bool ownedBy(const fs::path& program, std::string_view package, const fs::path& database) {
  auto list = ReadFile(database / (std::string(package) + ".list"));
  // An unreadable list, as when the package is not installed, counts as not owned.
  if (!list) return false;
  if (listsFile(*list, program)) return true;
  // The list names files where the package put them; a merged /usr makes
  // /bin/x and /usr/bin/x one file.
  std::string_view rest = *list;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Only lines with the program's file name are resolved; a listed path that no longer exists
    // fails canonical and is skipped.
    if (line.empty() || fs::path(line).filename() != program.filename()) continue;
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(line), ec);
    if (!ec && real == program) return true;
  }
  return false;
}

bool Packaged() {
  auto self = platform::ExecutablePath();
  if (!self) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(*self, ec);
  if (ec) return false;
  return ownedBy(real, kPackageName, fs::path(kPackageDatabase));
}

}  // namespace vonra::install
