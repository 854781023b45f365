// Runs a built program the way a user would, for end-to-end tests: given
// arguments, environment changes and standard input, it captures the exit
// status, standard output and standard error (each on its own), and kills
// the program if it outlives a time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/system.h"

namespace vonra::support {

struct ProgramOptions {
  // Changes to the inherited environment.
  EnvChanges env;
  // Written to the program's standard input, which is then closed.
  std::string input;
  // Working folder; empty: this process's own.
  std::filesystem::path dir;
  // The program is killed when it runs longer.
  std::chrono::milliseconds timeout{30'000};
};

struct ProgramResult {
  int exit_code = -1;  // -1 when the program did not exit by itself
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string start_error;  // why the program could not be started, or empty
};

// Runs `program` (a path) with `args` until it ends or times out.
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const ProgramOptions& options = {});

}  // namespace vonra::support
