#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os.h"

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
