// The built programs as the benchmark runs them: `vonra-devstack serve` and
// `vonra up` in the background (their pid is what the memory figures are read
// from), `vonra login` and `vonra-devstack ctl` to completion. Output goes to
// files in the run's scratch folder, read back when needed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vonra::bench {

// Changes to the inherited environment: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  // Starts `program` with `args`; standard output and error go to
  // `<files>.out` and `<files>.err`, standard input is /dev/null.
  [[nodiscard]] static Result<Child> Start(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const EnvChanges& env,
                                           const std::filesystem::path& files);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t Pid() const { return pid_; }
  std::string Output() const;
  std::string Errors() const;
  // The exit status once the child ended by itself within `deadline` (-1
  // after a signal); nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds deadline);
  // Ends the child with SIGKILL (neither program has a shutdown handler).
  void Kill();
  // Asks the child to end with SIGINT and waits up to `deadline` for it
  // (a profiler writes its data out then); kills it after that.
  void Interrupt(std::chrono::milliseconds deadline);

 private:
  Child(pid_t pid, std::string out, std::string err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// Runs `program` to its end (killed after `deadline`); its standard output,
// or an error naming the program with its exit status and standard error.
[[nodiscard]] Result<std::string> RunToEnd(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const EnvChanges& env,
                                           const std::filesystem::path& files,
                                           std::chrono::milliseconds deadline);

// What /proc/<pid>/status says about a process's memory, in KiB.
struct Memory {
  long rss_kib = 0;      // VmRSS: resident now
  long peak_kib = 0;     // VmHWM: the most it was ever resident
  long threads = 0;      // Threads
  long private_kib = 0;  // RssAnon: resident memory of its own (heap, stacks), not
                         // the pages of the program and libraries it maps
};
[[nodiscard]] Result<Memory> ReadMemory(pid_t pid);

// The CPU time a process has used so far, user and system together, in
// seconds (from /proc/<pid>/stat, in clock ticks).
[[nodiscard]] Result<double> CPUSeconds(pid_t pid);

// Polls `done` every 20 ms until it holds; false when `deadline` passed first.
template <typename Done>
bool Eventually(Done&& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vonra::bench
