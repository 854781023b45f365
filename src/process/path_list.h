// Lists of folders or extensions in one environment variable (PATH,
// PATHEXT), private to this folder: the same reading on every system, only
// the separator differs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vonra::process::detail {

// The elements of `list` between the separators, in order. Empty elements are
// kept: an empty PATH element names the current folder on POSIX.
std::vector<std::string> SplitList(std::string_view list, char separator);

}  // namespace vonra::process::detail
