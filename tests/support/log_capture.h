// Points the process log at a temporary file for the life of the object, so
// a test can read what was logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"

namespace vonra::support {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), previous_(LogFd()) { SetLogFd(fileno(file_)); }
  ~LogCapture() {
    SetLogFd(previous_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, time stamps included.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::FILE* file_;
  int previous_;
};

}  // namespace vonra::support
