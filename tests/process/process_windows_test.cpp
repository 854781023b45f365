// Running programs on Windows. The program run is this test program itself:
// started with VONRA_TEST_PROCESS_CHILD set, its one child case does what
// that says and ends the process.
#include <windows.h>
// after windows.h
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/wide_text.h"
#include "platform/executable.h"
#include "process/process.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kChild = "VONRA_TEST_PROCESS_CHILD";
constexpr const char* kFilter = "--gtest_filter=ProcessChild.Act";

void say(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// The child: "exit N", "args" (each argument after the filter on a line of
// its own, in hex), "env NAME", "cwd", "both" (out, err, out), "write PATH"
// (its process id into PATH), "sleep [PATH]" (a minute, after a mark in
// PATH).
TEST(ProcessChild, Act) {
  auto action = Getenv(kChild);
  if (!action) GTEST_SKIP() << "only run as the child of the cases below";
  const std::string verb = action->substr(0, action->find(' '));
  const std::string rest = action->find(' ') == std::string::npos
                               ? std::string()
                               : action->substr(action->find(' ') + 1);
  if (verb == "exit") std::_Exit(std::atoi(rest.c_str()));
  if (verb == "args") {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 2; i < argc; ++i) {  // after the program and the filter
      std::string hex;
      for (unsigned char c : UTF8FromWide(argv[i]))
        hex += fmt::format("{:02x}", c);
      say(stdout, "[" + hex + "]\n");
    }
    LocalFree(argv);
  } else if (verb == "env") {
    say(stdout, Getenv(rest).value_or("<unset>"));
  } else if (verb == "cwd") {
    say(stdout, fs::current_path().string());
  } else if (verb == "both") {
    say(stdout, "out1 ");
    say(stderr, "err1 ");
    say(stdout, "out2");
  } else if (verb == "write") {
    std::ofstream(rest + ".tmp") << GetCurrentProcessId();
    fs::rename(rest + ".tmp", rest);
  } else if (verb == "sleep") {
    if (!rest.empty()) std::ofstream(rest) << "started";
    std::this_thread::sleep_for(60s);
  }
  std::_Exit(0);
}

// What the child wrote after GoogleTest's own lines.
std::string childOutput(const std::string& output) {
  const std::string start = "[ RUN      ] ProcessChild.Act\n";
  const std::size_t at = output.find(start);
  return at == std::string::npos ? output : output.substr(at + start.size());
}

Command child(const std::string& action, std::vector<std::string> args = {}) {
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self) << self.error().Message();
  args.insert(args.begin(), kFilter);
  return Command{.name = self ? self->string() : "",
                 .args = std::move(args),
                 .env = {std::string(kChild) + "=" + action},
                 .dir = {}};
}

TEST(Process, ExitStatusReadsAsGoPrintsIt) {
  struct Case {
    int code;
    const char* error;  // nullptr: success
  } cases[] = {{0, nullptr}, {3, "exit status 3"}, {255, "exit status 255"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RunResult r = process::Run(child("exit " + std::to_string(c.code)));
    EXPECT_EQ(r.exit_code, c.code);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error->Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_TRUE(r.error->Is(kExitError));
    }
  }
}

// The command line is one string on Windows; each argument must come back
// out of it exactly as it went in.
TEST(Process, ArgumentsReachTheProgramExactly) {
  const std::vector<std::string> args = {
      "plain",     "with blank", "",        "quote\"inside",    "trailing\\",   "two\\\\\"q",
      "tab\there", "\"",         "a\\b\\c", "J\u00f6rg \u2713", "100% & | < >", "end with \\\\"};
  RunResult r = process::Run(child("args", args));
  ASSERT_TRUE(r.ok()) << r.output;
  std::string want;
  for (const std::string& arg : args) {
    std::string hex;
    for (unsigned char c : arg)
      hex += fmt::format("{:02x}", c);
    want += "[" + hex + "]\n";
  }
  EXPECT_EQ(childOutput(r.output), want);
}

TEST(Process, OutputOfBothStreamsInOrderEnvironmentAndFolder) {
  EXPECT_EQ(childOutput(process::Run(child("both")).output), "out1 err1 out2");

  support::TempHome scratch;
  Command env = child("env VONRA_PROCESS_EXTRA");
  env.env.push_back("VONRA_PROCESS_EXTRA=given \u2713");
  EXPECT_EQ(childOutput(process::Run(env).output), "given \u2713");

  Command cwd = child("cwd");
  cwd.dir = scratch.Root();
  RunResult in_dir = process::Run(cwd);
  ASSERT_TRUE(in_dir.ok()) << in_dir.output;
  EXPECT_TRUE(fs::equivalent(PathFromUTF8(childOutput(in_dir.output)), scratch.Root()))
      << in_dir.output;
}

TEST(Process, StartFailuresSayWhatWentWrong) {
  RunResult missing = process::Run(Command{"vonra-no-such-program", {}, {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(),
            "exec: \"vonra-no-such-program\": executable file not found in %PATH%");
  EXPECT_TRUE(missing.error->Is(kExecNotFound));
  RunResult by_path = process::Run(Command{"C:\\no\\such\\vonra.exe", {}, {}, {}});
  ASSERT_FALSE(by_path.ok());
  EXPECT_EQ(by_path.error->Message(), "exec: \"C:\\no\\such\\vonra.exe\": file does not exist");
  EXPECT_FALSE(Start(Command{"vonra-no-such-program", {}, {}, {}}).has_value());
}

TEST(Process, ProgramsOfTheSystemAreFoundOnPath) {
  auto found = LookPath("cmd");
  ASSERT_TRUE(found) << found.error().Message();
  // The extension as Go's LookPath adds it, from PATHEXT in lower case.
  EXPECT_EQ(PathFromUTF8(*found).filename().string(), "cmd.exe") << *found;
}

TEST(Process, ContextEndTerminatesTheProgram) {
  // Terminated (exit status 1), not waited for: the child would end by
  // itself with 0 after a minute.
  RunResult r = process::Run(child("sleep"), Context::Background().WithTimeout(500ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(kDeadlineExceeded)) << r.error->Message();
  EXPECT_THAT(r.error->Message(), HasSubstr("exit status 1"));

  // Cancelled once the child runs: it leaves a mark first.
  support::TempHome scratch;
  const fs::path started = scratch.Root() / "started";
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    support::Eventually([&] { return fs::exists(started); }, 60s);
    cancel();
  });
  auto attached = RunAttached(child("sleep " + started.string()), ctx);
  canceller.join();
  ASSERT_FALSE(attached.has_value());
  EXPECT_TRUE(attached.error().Is(kCanceled));
}

TEST(Process, RunAttachedPassesStandardOutputOn) {
  std::string out;
  auto r = RunAttached(child("both"), Context::Background(),
                       [&](std::string_view chunk) { out.append(chunk); });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(childOutput(out), "out1 out2");
}

TEST(Process, StartedProgramRunsOnItsOwnInANewConsole) {
  support::TempHome scratch;
  const fs::path marker = scratch.Root() / "marker";
  auto pid = Start(child("write " + marker.string()), StartOptions{.new_console = true});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  ASSERT_TRUE(support::Eventually([&] { return fs::exists(marker); }, 30s));
  std::ifstream in(marker);
  int written = 0;
  in >> written;
  EXPECT_EQ(written, *pid);
}

}  // namespace
}  // namespace vonra::process
