// The few calls of the C runtime whose names differ between POSIX and
// Windows.
#pragma once

#include <cstddef>
#include <ctime>

namespace vonra::os {

// write(2): bytes written, or -1 with errno set.
long WriteSome(int fd, const char* data, std::size_t size);
// Whether the last failure of WriteSome was an interrupted call worth retrying.
bool Interrupted();
// Whether `fd` is a terminal (a console on Windows).
bool IsTerminal(int fd);
// The local calendar time of `t`; false when it cannot be converted.
bool LocalTime(std::time_t t, std::tm* out);
// Ends the process with `status` at once: no static destructors and no
// atexit handlers (std::quick_exit; Windows' C runtime has none, _exit is
// the same there). Output must be flushed first.
[[noreturn]] void QuickExit(int status);

}  // namespace vonra::os
