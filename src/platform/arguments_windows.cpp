#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "base/wide_text.h"
#include "platform/arguments.h"

namespace vonra::platform::detail {

std::optional<std::vector<std::string>> SystemArguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::nullopt;  // cannot happen short of memory
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i)
    args.push_back(UTF8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace vonra::platform::detail
