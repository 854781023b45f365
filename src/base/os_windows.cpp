#include <io.h>

#include <cerrno>
#include <climits>

#include "base/os.h"

namespace vonra::os {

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

bool LocalTime(std::time_t t, std::tm* out) {
  return ::localtime_s(out, &t) == 0;
}

}  // namespace vonra::os
