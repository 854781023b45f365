// Go's %q form of a string, used where messages quote what the user typed
// and in the defaults that help shows.
#pragma once

#include <string>
#include <string_view>

namespace vonra::cli {

// `text` in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8; printable characters,
// non-ASCII ones included, stay as they are.
std::string quoteGo(std::string_view text);

}  // namespace vonra::cli
