#include "agent/log_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/file.h"
#include "base/log.h"
#include "support/temp_home.h"

namespace vonra::agent {
namespace {

namespace fs = std::filesystem;

// Runs teeLogsTo in a child process (it takes over the process's standard
// output and error), then `then` there (by default one line each way), and
// returns teeLogsTo's error text ("" on success).
std::string teeInChild(
    const fs::path& log, const LogOptions& options = {}, const std::function<void()>& then = [] {
      Outln("to stdout");
      Errln("to stderr");
      Logf("to the log");
    }) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto r = teeLogsTo(log, options);
    std::string msg = r ? "" : r.error().Message();
    (void)::write(pipefd[1], msg.data(), msg.size());
    ::close(pipefd[1]);
    if (r) then();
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
    // Nothing written: what happens is the start's own doing.
    ASSERT_EQ(teeInChild(log, {}, [] {}), "");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_EQ(fs::file_size(log), 0u);  // a new file
    } else {
      EXPECT_EQ(fs::file_size(old), 10u);
      EXPECT_EQ(fs::file_size(log), c.size);  // kept, to be appended to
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

// The lines of `text`, each with its line break.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::string readOrEmpty(const fs::path& path) {
  return ReadFile(path).value_or("");
}

TEST(LogFile, RotatesWhileRunningWithManyWritersLosingNoLine) {
  support::TempHome home;
  const fs::path log = home.Home() / "agent.log";
  const fs::path old = home.Home() / "agent.log.1";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // The message pads each line to 64 bytes with the time stamp; the limit
  // takes three quarters of them, so the log is moved aside exactly once
  // and every line is in one of the two files.
  constexpr std::uintmax_t kLineSize = 64;
  constexpr std::uintmax_t kLimit = kThreads * kLines * kLineSize * 3 / 4;
  auto body = [](int t, int i) { return fmt::format("t{} line {:04} {:->30}", t, i, "|"); };
  ASSERT_EQ(teeInChild(log, {.rotate_size = kLimit, .journal_stream = ""},
                       [&] {
                         std::vector<std::thread> threads;
                         for (int t = 0; t < kThreads; ++t) {
                           threads.emplace_back([t, &body] {
                             for (int i = 0; i < kLines; ++i)
                               Logf("{}", body(t, i));
                           });
                         }
                         for (auto& th : threads)
                           th.join();
                       }),
            "");
  EXPECT_LE(fs::file_size(log), kLimit);
  EXPECT_LE(fs::file_size(old), kLimit);
  EXPECT_GT(fs::file_size(old), 0u);

  std::multiset<std::string> seen;
  for (const fs::path& file : {old, log}) {
    for (const std::string& line : linesOf(readOrEmpty(file))) {
      ASSERT_EQ(line.size(), kLineSize) << line;       // whole, nothing mixed in
      seen.insert(line.substr(20, line.size() - 21));  // without time and break
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(seen.count(body(t, i)), 1u) << body(t, i);
  }
}

TEST(LogFile, FollowsItsNameWhenTheFileIsMovedOrRemoved) {
  struct Case {
    const char* name;
    bool remove;
  };
  for (const Case& c : {Case{"moved", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    support::TempHome home;
    const fs::path log = home.Home() / "agent.log";
    const fs::path moved = home.Home() / "elsewhere.log";
    ASSERT_EQ(teeInChild(log, {},
                         [&] {
                           Logf("before");
                           if (c.remove) {
                             fs::remove(log);
                           } else {
                             fs::rename(log, moved);
                           }
                           Logf("after");
                         }),
              "");
    const std::string now = readOrEmpty(log);
    EXPECT_EQ(now.find("before"), std::string::npos) << now;
    EXPECT_NE(now.find(" after\n"), std::string::npos) << now;
    if (!c.remove) {
      EXPECT_NE(readOrEmpty(moved).find(" before\n"), std::string::npos);
      EXPECT_EQ(readOrEmpty(moved).find("after"), std::string::npos);
    }
  }
}

TEST(LogFile, KnowsTheJournalStreamFromItsDeviceAndInode) {
  struct Case {
    const char* journal_stream;
    bool matches;
  };
  for (const Case& c :
       {Case{"8:1234", true}, Case{"8:1235", false}, Case{"9:1234", false}, Case{"", false},
        Case{"8", false}, Case{"8:", false}, Case{":1234", false}, Case{"8:1234:5", false},
        Case{" 8:1234", false}, Case{"8:1234x", false}, Case{"-8:1234", false}}) {
    SCOPED_TRACE(c.journal_stream);
    EXPECT_EQ(IsJournalStream(c.journal_stream, 8, 1234), c.matches);
  }
}

// Under systemd, standard error is a stream socket to the journal and
// JOURNAL_STREAM names it: the log's lines reach that socket as well as the
// file. A JOURNAL_STREAM naming another stream (inherited from a parent)
// sends nothing there.
TEST(LogFile, CopiesTheLinesToTheStreamSystemdHandedOver) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    support::TempHome home;
    const fs::path log = home.Home() / "agent.log";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(sv[1], &st), 0);
    const std::string stream =
        named ? fmt::format("{}:{}", st.st_dev, st.st_ino) : fmt::format("{}:{}", st.st_dev, 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(sv[1], STDERR_FILENO);  // as systemd starts a service
      if (!teeLogsTo(log, {.journal_stream = stream})) std::_Exit(1);
      Logf("to the journal");
      Outln("for people");
      std::_Exit(0);
    }
    ::close(sv[1]);
    std::string journal;
    char buf[512];
    for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;)
      journal.append(buf, n);
    ::close(sv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);

    const std::string file = readOrEmpty(log);
    EXPECT_NE(file.find(" to the journal\n"), std::string::npos) << file;
    EXPECT_NE(file.find("for people\n"), std::string::npos) << file;
    if (named) {
      EXPECT_EQ(journal, file);
    } else {
      EXPECT_EQ(journal, "");
    }
  }
}

}  // namespace
}  // namespace vonra::agent
