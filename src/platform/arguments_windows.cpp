#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "base/wide_text.h"
#include "platform/arguments.h"

namespace vonra::platform {
std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {  // cannot happen short of memory; argv is second best
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i)
    args.push_back(UTF8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace vonra::platform
