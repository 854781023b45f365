#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "support/system.h"

namespace vonra {
namespace {

// Captures everything written to a pipe while the test writes to it. A pipe
// (not a file) so that writes above PIPE_BUF could interleave if a line
// were not written whole under the lock.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    if (!support::MakePipe(fds)) ADD_FAILURE() << "pipe";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[65536];
      int n;
      while ((n = static_cast<int>(::read(read_fd_, buf, sizeof buf))) > 0)
        text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeCapture() {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
  }
  int fd() const { return write_fd_; }
  // Ends the capture and returns what arrived.
  std::string Finish() {
    ::close(write_fd_);
    write_fd_ = -1;
    reader_.join();
    return text_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(Log, LineHasLocalDateAndTimeThenTheMessage) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));

  struct Case {
    const char* message;
    const char* line;
  } cases[] = {
      {"[agent] ssh session started", "2026/03/05 07:08:09 [agent] ssh session started\n"},
      {"ends with its own break\n", "2026/03/05 07:08:09 ends with its own break\n"},
      {"", "2026/03/05 07:08:09 \n"},
      {"connection lost: EOF \u2014 reconnecting in 5s",
       "2026/03/05 07:08:09 connection lost: EOF \u2014 reconnecting in 5s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLogLine(when, c.message), c.line);
  }
}

TEST(Log, ManyThreadsLoggingAtOnceNeverInterleave) {
  PipeCapture capture;
  int old_fd = LogFd();
  SetLogFd(capture.fd());
  SetConsoleFds(capture.fd(), capture.fd());

  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  // Longer than PIPE_BUF, so only the lock keeps a line in one piece.
  const std::string payload(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) {
          Outln(fmt::format("out {} {} {}", t, i, payload));
        } else {
          Logf("[test] worker {} line {} {}", t, i, payload);
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  SetLogFd(old_fd);
  SetConsoleFds(1, 2);

  std::vector<std::string> got = lines(capture.Finish());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex log_line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] worker \d+ line \d+ x{6000})");
  const std::regex out_line(R"(out \d+ \d+ x{6000})");
  for (const std::string& line : got) {
    ASSERT_TRUE(std::regex_match(line, log_line) || std::regex_match(line, out_line))
        << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace vonra
