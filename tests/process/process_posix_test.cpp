#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process/process.h"
#include "support/file_text.h"
#include "support/poll.h"
#include "support/system.h"

namespace vonra::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command sh(std::string script) {
  return Command{"sh", {"-c", std::move(script)}, {}, {}};
}

// A scratch folder holding small programs, and PATH pointed at it for the
// life of the object.
class ProcessScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vonra-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void writeProgram(const fs::path& path, const std::string& body, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
  }
  void setPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  fs::path dir_;
  std::string old_path_;
};

TEST(Process, ExitStatusAndSignalsReadAsGoPrintsThem) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: success
    int exit_code;
  } cases[] = {
      {"exit 0", nullptr, 0},
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = process::Run(sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_TRUE(r.error->Is(kExitError));
    }
  }
}

TEST(Process, CombinedOutputKeepsTheOrderOfBothStreams) {
  RunResult r = process::Run(sh("echo out; echo err >&2; printf 'out2'; exit 2"));
  EXPECT_EQ(r.output, "out\nerr\nout2");
  EXPECT_EQ(r.error->Message(), "exit status 2");
}

TEST(Process, ArgumentsReachTheProgramUntouchedByAnyShell) {
  Command cmd{
      "sh",
      {"-c", R"(printf '[%s]' "$@")", "sh", "a b", "$HOME", "\"q\"", "", "x;y", "*", "\u00e9"},
      {},
      {}};
  RunResult r = process::Run(cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "[a b][$HOME][\"q\"][][x;y][*][\u00e9]");
}

TEST(Process, StandardInputOfRunIsEmpty) {
  RunResult r = process::Run(Command{"cat", {}, {}, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST_F(ProcessScratch, ExtraEnvironmentAndWorkingFolder) {
  ::setenv("VONRA_PROCESS_INHERITED", "parent", 1);
  Command cmd = sh(R"(printf '%s|%s|%s' "$VONRA_PROCESS_INHERITED" "$VONRA_PROCESS_EXTRA" "$PWD")");
  cmd.env = {"VONRA_PROCESS_EXTRA=first", "VONRA_PROCESS_EXTRA=second",
             "VONRA_PROCESS_INHERITED=child"};
  cmd.dir = dir_;
  RunResult r = process::Run(cmd);
  ::unsetenv("VONRA_PROCESS_INHERITED");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.output, "child|second|" + fs::canonical(dir_).string());

  cmd.dir = dir_ / "missing";
  r = process::Run(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(),
            "chdir " + (dir_ / "missing").string() + ": no such file or directory");
}

TEST_F(ProcessScratch, LookPathFindsTheFirstExecutableAndRefusesTheRest) {
  writeProgram(dir_ / "a" / "tool", "echo a", fs::perms::owner_all);
  writeProgram(dir_ / "b" / "tool", "echo b", fs::perms::owner_all);
  writeProgram(dir_ / "a" / "plain", "echo plain", fs::perms::owner_read | fs::perms::owner_write);
  writeProgram(dir_ / "b" / "plain", "echo plain b", fs::perms::owner_all);
  fs::create_directories(dir_ / "a" / "folder");
  writeProgram(dir_ / "b" / "folder", "echo folder b", fs::perms::owner_all);
  const std::string a = (dir_ / "a").string();
  const std::string b = (dir_ / "b").string();

  struct Case {
    std::string path;
    std::string name;
    std::string found;  // empty: an error with the text below
    std::string error;
  } cases[] = {
      {a + ":" + b, "tool", a + "/tool", ""},
      {b + ":" + a, "tool", b + "/tool", ""},
      {a + ":" + b, "plain", b + "/plain", ""},    // not executable in a
      {a + ":" + b, "folder", b + "/folder", ""},  // a folder in a
      {a, "missing", "", "exec: \"missing\": executable file not found in $PATH"},
      {"", "tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {a, "", "", "exec: \"\": executable file not found in $PATH"},
      {a + "/tool", "ignored-path", "",
       "exec: \"ignored-path\": executable file not found in $PATH"},
      {b, a + "/tool", a + "/tool", ""},  // a slash: used as it stands
      {b, a + "/plain", "", "exec: \"" + a + "/plain\": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.name);
    setPath(c.path);
    auto found = LookPath(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().Message(), c.error);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().Message();
      EXPECT_EQ(*found, c.found);
    }
  }
}

TEST_F(ProcessScratch, ProgramFoundThroughARelativePathEntryIsRefused) {
  writeProgram(dir_ / "tool", "echo hijacked", fs::perms::owner_all);
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  for (const char* path : {".", "", "/nonexistent:"}) {
    SCOPED_TRACE(path);
    setPath(path);
    auto found = LookPath("tool");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Message(),
              "exec: \"tool\": cannot run executable found relative to current directory");
  }
  fs::current_path(old_cwd);
}

TEST(Process, StartFailuresSayWhatWentWrong) {
  RunResult missing = process::Run(Command{"vonra-no-such-program", {}, {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(),
            "exec: \"vonra-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error->Is(kExecNotFound));
  EXPECT_FALSE(missing.error->Is(kExitError));

  RunResult by_path = process::Run(Command{"./vonra-no-such-program", {}, {}, {}});
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error->Message(),
            "fork/exec ./vonra-no-such-program: no such file or directory");

  auto attached = RunAttached(Command{"vonra-no-such-program", {}, {}, {}});
  ASSERT_FALSE(attached.has_value());
  EXPECT_TRUE(attached.error().Is(kExecNotFound));
  EXPECT_FALSE(Start(Command{"vonra-no-such-program", {}, {}, {}}).has_value());
}

TEST(Process, ContextEndKillsTheProgram) {
  // Deadline, cancellation from another task, and a context ended before
  // the start; each ends a program that would otherwise run for a minute.
  // Only the program itself is killed, so the shell execs sleep rather than
  // leave it behind holding the test's output open.
  {
    RunResult r = process::Run(sh("exec sleep 60"), Context::Background().WithTimeout(50ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "signal: killed");
    EXPECT_TRUE(r.error->Is(kDeadlineExceeded));
    EXPECT_EQ(r.exit_code, -1);
  }
  {
    // Cancelled once the program runs: it leaves a mark first.
    const fs::path dir = support::MakeTempDir("vonra-process-");
    const fs::path started = dir / "started";
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([&, cancel = cancel] {
      support::Eventually([&] { return fs::exists(started); });
      cancel();
    });
    auto r = RunAttached(sh("touch '" + started.string() + "' && exec sleep 60"), ctx);
    canceller.join();
    fs::remove_all(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kCanceled));
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    RunResult r = process::Run(sh("exec sleep 60"), ctx);
    EXPECT_TRUE(r.error->Is(kCanceled));
  }
}

TEST(Process, ContextEndReturnsEvenWhenAGrandchildHoldsTheOutputOpen) {
  // The shell is killed once its background sleep runs (the sleep's process
  // ID in a file says so); the sleep keeps the pipe open but must not keep
  // Run waiting. What was written before stays.
  const fs::path dir = support::MakeTempDir("vonra-process-");
  const fs::path grandchild = dir / "grandchild";
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  std::thread canceller([&, cancel = cancel] {
    support::Eventually([&] { return fs::exists(grandchild); });
    cancel();
    // A Run that waits for the pipe would wait out the sleep: the test
    // says so rather than waiting too.
    EXPECT_TRUE(support::Eventually([&] { return returned.load(); }))
        << "Run waits for a grandchild that holds the output open";
    const pid_t sleep_pid = static_cast<pid_t>(std::atoi(support::ReadText(grandchild).c_str()));
    if (sleep_pid > 0) ::kill(sleep_pid, SIGKILL);
  });
  const std::string pid_file = "'" + grandchild.string() + "'";
  RunResult r = process::Run(sh("echo started; sleep 600 & echo $! > " + pid_file + ".tmp && mv " +
                                pid_file + ".tmp " + pid_file + "; wait"),
                             ctx);
  returned = true;
  canceller.join();
  fs::remove_all(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(kCanceled));
  EXPECT_EQ(r.output, "started\n");
}

TEST(Process, RunAttachedPassesStandardOutputOnAsItArrives) {
  // The program writes its second piece only once the first has been
  // passed on (or, if it never is, after a generous wait), so the pieces
  // arrive apart unless output is collected first and handed over at the
  // end.
  const fs::path dir = support::MakeTempDir("vonra-process-");
  const fs::path go = dir / "go";
  std::string out;
  int chunks = 0;
  auto r = RunAttached(sh("printf first; i=0; while [ ! -e '" + go.string() +
                          "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; echo second; "
                          "echo hidden >&2; exit 3"),
                       Context::Background(), [&](std::string_view chunk) {
                         out.append(chunk);
                         ++chunks;
                         std::ofstream{go};
                       });
  fs::remove_all(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "exit status 3");
  EXPECT_EQ(out, "firstsecond\n");
  EXPECT_GE(chunks, 2);
}

TEST_F(ProcessScratch, StartedProgramRunsOnItsOwnAndIsReaped) {
  fs::path marker = dir_ / "marker";
  auto pid =
      Start(Command{"sh",
                    {"-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", marker.string()},
                    {},
                    {}},
            StartOptions{.new_console = true});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  ASSERT_TRUE(support::Eventually([&] { return fs::exists(marker); }));
  std::ifstream in(marker);
  int written = 0;
  in >> written;
  EXPECT_EQ(written, *pid);
  // Once it has ended nothing of it remains, not even a zombie (which a
  // signal could still reach).
  EXPECT_TRUE(support::Eventually([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
}  // namespace vonra::process
