#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <iterator>

#include "base/os.h"

namespace vonra::os {
namespace {

// Output is bytes, as written: the C runtime's text mode would turn each
// "\n" into "\r\n" on standard output and error (and in the log they are
// pointed at), which neither people's terminals nor the programs reading
// this output expect. Set before main runs. (Standard input keeps text mode,
// so an answer given at a prompt reads without its "\r"; ReadConsoleText
// drops it the same way.)
[[maybe_unused]] const bool kBinaryOutput = [] {
  for (int fd : {1, 2})
    ::_setmode(fd, _O_BINARY);
  return true;
}();

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// WriteConsoleW of older systems refuses buffers past 64 KiB: a few
// thousand characters at a time, never splitting a surrogate pair.
constexpr std::size_t kConsoleChunk = 8192;

}  // namespace

long WriteSome(int fd, const char* data, std::size_t size) {
  unsigned int chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
  return ::_write(fd, data, chunk);
}

bool Interrupted() {
  return errno == EINTR;
}

bool IsTerminal(int fd) {
  return ::_isatty(fd) != 0;
}

bool IsConsole(int fd) {
  // GetConsoleMode succeeds on console handles only; _isatty would also
  // count the null device and other character devices.
  HANDLE h = handleOf(fd);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

bool ShowsUnicode(int fd) {
  if (!IsConsole(fd)) return true;
  return ::GetConsoleOutputCP() == CP_UTF8;
}

bool WriteConsoleText(int fd, std::u16string_view text) {
  HANDLE h = handleOf(fd);
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kConsoleChunk);
    if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(h, text.data(), static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return false;
    }
    text.remove_prefix(std::min<std::size_t>(written, text.size()));
  }
  return true;
}

std::optional<std::u16string> ReadConsoleText(int fd) {
  char16_t buf[1024];
  DWORD got = 0;
  if (!::ReadConsoleW(handleOf(fd), buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) ||
      got == 0) {
    return std::nullopt;
  }
  std::u16string text(buf, got);
  // A line ends in "\r\n" at the console; as text mode gives it, "\n".
  if (text.ends_with(u"\r\n")) text.erase(text.size() - 2, 1);
  return text;
}

bool LocalTime(std::time_t t, std::tm* out) {
  return ::localtime_s(out, &t) == 0;
}

void QuickExit(int status) {
  ::_exit(status);
}

}  // namespace vonra::os
