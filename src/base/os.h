// The few calls of the C runtime whose names differ between POSIX and
// Windows.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vonra::os {

// write(2): bytes written, or -1 with errno set.
long WriteSome(int fd, const char* data, std::size_t size);
// Whether the last failure of WriteSome was an interrupted call worth retrying.
bool Interrupted();
// Whether `fd` is a terminal (a console on Windows).
bool IsTerminal(int fd);
// Whether `fd` is a console that takes and gives UTF-16 text (Windows:
// the console's own functions work on its handle). A redirected handle, the
// null device and every descriptor elsewhere are not.
bool IsConsole(int fd);
// Whether `fd` shows characters beyond ASCII (a check mark) as such: a
// file or pipe takes UTF-8 and is judged by its reader; a POSIX terminal
// when the locale's character set is UTF-8 (LC_ALL, else LC_CTYPE, else
// LANG names it); a Windows console when its output code page is UTF-8
// (65001), since the fonts of the older code pages (437) lack the marks.
bool ShowsUnicode(int fd);
// Writes all of `text` to the console `fd`; false when the console refuses.
bool WriteConsoleText(int fd, std::u16string_view text);
// One read of what was typed at the console `fd` (up to a line, which ends
// in "\n" alone); nothing at the end of input or on an error.
std::optional<std::u16string> ReadConsoleText(int fd);
// The local calendar time of `t`; false when it cannot be converted.
bool LocalTime(std::time_t t, std::tm* out);
// Ends the process with `status` at once: no static destructors and no
// atexit handlers (std::quick_exit; Windows' C runtime has none, _exit is
// the same there). Output must be flushed first.
[[noreturn]] void QuickExit(int status);

}  // namespace vonra::os
