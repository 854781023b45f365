/*
 * Stamps each message with local time and writes the line whole to a descriptor kept in an atomic,
 * so SetLogFd and logging may run on different threads.
 */
#include "base/log.h"

#include <atomic>
#include <ctime>

#include "base/console.h"
#include "base/os.h"

namespace vonra {
namespace {

std::atomic<int> log_fd{2};

}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::tm tm{};
  // Without a local time the stamp comes from an all-zero tm: "1900/01/00 00:00:00".
  if (!os::LocalTime(std::chrono::system_clock::to_time_t(when), &tm)) tm = std::tm{};
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  WriteWhole(log_fd.load(), FormatLogLine(std::chrono::system_clock::now(), message));
}

void SetLogFd(int fd) {
  log_fd.store(fd);
}
int LogFd() {
  return log_fd.load();
}

}  // namespace vonra
