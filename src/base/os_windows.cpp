#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <initializer_list>

#include "base/os.h"

namespace vonra::os {
namespace {

// Output is bytes, as written: the C runtime's text mode would turn each
// "\n" into "\r\n" on standard output and error (and in the log they are
// pointed at), which neither people's terminals nor the programs reading
// this output expect. Set before main runs. (Standard input keeps text mode,
// so an answer typed at a prompt reads without its "\r".)
[[maybe_unused]] const bool kBinaryOutput = [] {
  for (int fd : {1, 2})
    ::_setmode(fd, _O_BINARY);
  return true;
}();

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

bool LocalTime(std::time_t t, std::tm* out) {
  return ::localtime_s(out, &t) == 0;
}

void QuickExit(int status) {
  ::_exit(status);
}

}  // namespace vonra::os
