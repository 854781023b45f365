// The command line of vonrad: one option, -log-file (or --log-file), its
// value after "=" or as the next argument, read the way Go's flag package
// reads it, since that is what the logon registration and people type. The
// options end at the first argument that is not one ("--" included); the
// rest is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonra::daemon {

// The one option and its help line.
inline constexpr std::string_view kLogFileOption = "log-file";
inline constexpr std::string_view kLogFileUsage = "write output to this file";

struct CommandLine {
  // Empty: no log file was named, so the program only explains itself.
  std::string log_file;
};

struct Parsed {
  // Nothing when the program must end at once with `exit_status`.
  std::optional<CommandLine> command_line;
  int exit_status = 0;
  // For standard error: the complaint and the usage, or the usage asked for
  // with -h / -help.
  std::string message;
};

// Reads `args` (without the program name); `program` names it in the usage.
Parsed ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and the option with its help text.
std::string Usage(std::string_view program);

}  // namespace vonra::daemon
