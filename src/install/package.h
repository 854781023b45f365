// Whether the running program came with the Debian package: then the
// package manager owns its files. `vonra install` only registers the
// package's programs for the user, and `vonra update` leaves the update to
// the package manager.
#pragma once

#include <filesystem>
#include <string_view>

namespace vonra::install {

// The Debian package's name, and where dpkg lists each package's files
// (<database>/<package>.list, one absolute path a line).
inline constexpr std::string_view kPackageName = "vonra";
inline constexpr std::string_view kPackageDatabase = "/var/lib/dpkg/info";

// Whether a dpkg file list names `program` on a line of its own.
bool listsFile(std::string_view list_text, const std::filesystem::path& program);

// Whether `program` (a real path, links resolved) belongs to `package` by
// the lists in `database`. A path the list names through a linked folder
// (/bin/dash where /bin leads to /usr/bin) counts as the file it leads to.
bool ownedBy(const std::filesystem::path& program, std::string_view package,
             const std::filesystem::path& database);

// Whether the running program, its links resolved, is one of the files of
// the package kPackageName.
bool Packaged();

}  // namespace vonra::install
