// Windows only: the UTF-16 text of Windows' wide functions from and to the
// UTF-8 the rest of the program works in. Bytes that are not UTF-8 (or
// halves of a surrogate pair) become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vonra {

std::wstring WideFromUTF8(std::string_view text);
std::string UTF8FromWide(std::wstring_view text);

}  // namespace vonra
