// Runs a built program in the background for end-to-end tests, the way a
// user leaves `vonra up` or `vonra-devstack serve` running in a terminal:
// its standard output and standard error go to files of their own (read at
// any time while it runs), and the test polls them with a deadline. The
// program is killed and reaped when the object goes away.
//
//   BackgroundProgram agent(bin / "vonra", {"up"}, {.env = {...}}, dir / "agent");
//   ASSERT_TRUE(agent.WaitForOutput("\u2713 Online"));
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/poll.h"
#include "support/run_program.h"

extern char** environ;

namespace vonra::support {

class BackgroundProgram {
 public:
  // Starts `program` with `args` and the environment changes of `options`
  // (its input, folder and time-out are not used). Output goes to
  // `<files>.out` and `<files>.err`.
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const ProgramOptions& options, const std::filesystem::path& files)
      : out_path_(files.string() + ".out"), err_path_(files.string() + ".err") {
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (options.env.count(entry.substr(0, entry.find('='))) == 0) env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
      if (value) env_text.push_back(name + "=" + *value);
    }
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Signals as a terminal gives them, whatever this process ignores or
    // blocks (a test run in the background ignores SIGINT).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      start_error_ = std::strerror(rc);
      pid_ = -1;
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  ~BackgroundProgram() { Kill(); }

  bool Started() const { return pid_ > 0 || exit_status_.has_value(); }
  // The running program's process ID (0 or less once it has been reaped).
  pid_t Pid() const { return pid_; }
  const std::string& StartError() const { return start_error_; }

  std::string Output() const { return ReadText(out_path_); }
  std::string Errors() const { return ReadText(err_path_); }

  // Waits until standard output (or error) holds `text` `times` times.
  bool WaitForOutput(const std::string& text, int times = 1,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    return Eventually([&] { return Count(Output(), text) >= times; }, deadline);
  }
  bool WaitForErrors(const std::string& text, int times = 1,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    return Eventually([&] { return Count(Errors(), text) >= times; }, deadline);
  }

  // The exit status once the program has ended by itself (-1 for a signal),
  // waiting at most `deadline`; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline) {
    Eventually([&] { return reap(WNOHANG); }, deadline);
    return exit_status_;
  }

  // The signal that ended the program, once WaitExit saw it end so; else 0.
  int TermSignal() const { return term_signal_; }

  // Ends the program (SIGKILL: neither program has a shutdown handler to run).
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(0);
  }

  static int Count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
      out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // True once the program has ended and been reaped.
  bool reap(int flags) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, flags);
    if (got == 0) return false;
    exit_status_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    term_signal_ = got == pid_ && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    pid_ = -1;
    return true;
  }

  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int term_signal_ = 0;
  std::string start_error_;
};

}  // namespace vonra::support
