#include "agent/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/console.h"
#include "base/file.h"
#include "base/log.h"
#include "support/temp_home.h"

namespace vonra::agent {
namespace {

namespace fs = std::filesystem;

// Runs teeLogsTo in a child process (it takes over the process's standard
// output and error), writes one line each way, and returns teeLogsTo's error
// text ("" on success).
std::string teeInChild(const fs::path& log) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto r = teeLogsTo(log);
    std::string msg = r ? "" : r.error().Message();
    (void)::write(pipefd[1], msg.data(), msg.size());
    ::close(pipefd[1]);
    if (r) {
      Outln("to stdout");
      Errln("to stderr");
      Logf("to the log");
    }
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;)
    msg.append(buf, n);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return msg;
}

void writeSize(const fs::path& p, std::uintmax_t size, char fill) {
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

TEST(LogFile, SendsAllOutputToTheFileOwnerOnly) {
  support::TempHome home;
  const fs::path log = home.Home() / ".vonra" / "logs" / "agent.log";
  ASSERT_EQ(teeInChild(log), "");
  auto text = ReadFile(log);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("to stdout\n"), std::string::npos);
  EXPECT_NE(text->find("to stderr\n"), std::string::npos);
  EXPECT_NE(text->find(" to the log\n"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LogFile, RotatesOnlyAboveEightMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case& c : {Case{kLogRotateSize, false}, Case{kLogRotateSize + 1, true}}) {
    SCOPED_TRACE(c.size);
    support::TempHome home;
    const fs::path log = home.Home() / "agent.log";
    const fs::path old = home.Home() / "agent.log.1";
    writeSize(log, c.size, 'x');
    writeSize(old, 10, 'o');  // an earlier generation, replaced by a rotation
    ASSERT_EQ(teeInChild(log), "");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_LT(fs::file_size(log), 200u);  // a new file with this run's lines
    } else {
      EXPECT_EQ(fs::file_size(old), 10u);
      EXPECT_GT(fs::file_size(log), c.size);  // appended to
    }
  }
}

TEST(LogFile, ReportsAFolderOrFileItCannotUse) {
  support::TempHome home;
  const fs::path blocker = home.Home() / "blocker";
  writeSize(blocker, 1, 'b');
  EXPECT_EQ(teeInChild(blocker / "agent.log"),
            "log directory: mkdir " + blocker.string() + ": not a directory");
  const fs::path dir_as_log = home.Home() / "dir.log";
  fs::create_directory(dir_as_log);
  EXPECT_EQ(teeInChild(dir_as_log),
            "open log file: open " + dir_as_log.string() + ": is a directory");
}

}  // namespace
}  // namespace vonra::agent
