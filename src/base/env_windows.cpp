#include <windows.h>

#include <cstdlib>

#include "base/env.h"
#include "base/wide_text.h"

namespace vonra {
// Through the wide environment: getenv's would be in the ANSI code page,
// which loses every character it cannot hold (a profile path with a name
// from another script).
std::optional<std::string> Getenv(const std::string& name) {
  const wchar_t* value = ::_wgetenv(WideFromUTF8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return UTF8FromWide(value);
}

}  // namespace vonra
