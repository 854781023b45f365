// The process log: one line per message, "YYYY/MM/DD HH:MM:SS message" in
// local time, no level words. Components tag their messages themselves
// ("[agent] ssh session started"). Lines go to standard error unless the
// log is pointed at another file descriptor, and each reaches it whole
// (see console.h), so many tasks may log at once.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace vonra {

// Logs `message`, adding the time stamp and, unless it already ends with
// one, a line break.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Points the log at `fd` (2 by default). The descriptor is not owned.
void SetLogFd(int fd);
int LogFd();

// The whole line Logf writes for `message` at `when`.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace vonra
