#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/env.h"
#include "base/os.h"
#include "base/text.h"

namespace vonra::os {

long WriteSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

bool Interrupted() {
  return errno == EINTR;
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

// A terminal here takes the program's UTF-8 bytes as they are.
bool IsConsole(int) {
  return false;
}
bool ShowsUnicode(int fd) {
  if (!IsTerminal(fd)) return true;
  // The first of the three that is set and not empty decides, as for the
  // C library's own choice of character set.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::string value = AsciiLower(Getenv(name).value_or(""));
    if (value.empty()) continue;
    return value.find("utf-8") != std::string::npos || value.find("utf8") != std::string::npos;
  }
  return false;
}

bool WriteConsoleText(int, std::u16string_view) {
  return false;
}
std::optional<std::u16string> ReadConsoleText(int) {
  return std::nullopt;
}

bool LocalTime(std::time_t t, std::tm* out) {
  return ::localtime_r(&t, out) != nullptr;
}

void QuickExit(int status) {
  std::quick_exit(status);
}

}  // namespace vonra::os
