// The few calls of the C runtime whose names differ between POSIX and
// Windows, for base's own use.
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

}  // namespace vonra::os
