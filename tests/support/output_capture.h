// What the program under test writes, caught in a temporary file for the
// life of an object, so that a test can read it: the process log
// (LogCapture) or the console's standard error (ConsoleErrorCapture).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/console.h"
#include "base/log.h"

namespace vonra::support {

// A temporary file, removed when the object goes away.
class CaptureFile {
 public:
  CaptureFile() : file_(std::tmpfile()) {}
  ~CaptureFile() { std::fclose(file_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::pread(Fd(), buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 protected:
  int Fd() const { return fileno(file_); }

 private:
  std::FILE* file_;
};

// The process log, time stamps included.
class LogCapture : public CaptureFile {
 public:
  LogCapture() : previous_(LogFd()) { SetLogFd(Fd()); }
  ~LogCapture() { SetLogFd(previous_); }

 private:
  int previous_;
};

// The console's standard error (Errln, Errf); its standard output stays.
class ConsoleErrorCapture : public CaptureFile {
 public:
  ConsoleErrorCapture() { SetConsoleFds(1, Fd()); }
  ~ConsoleErrorCapture() { SetConsoleFds(1, 2); }
};

}  // namespace vonra::support
