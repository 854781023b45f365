// Running external programs: always directly, by name with separate
// arguments, never through a shell. A name without a slash is looked up on
// PATH (LookPath); one with a slash is used as it stands. Error texts are
// the ones Go's os/exec prints, since messages of the product quote them:
//
//   exec: "nope": executable file not found in $PATH
//   exit status 3
//   signal: killed
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vonra::process {

// The program was not found on PATH (LookPath).
inline const ErrorKind kExecNotFound{"executable file not found in $PATH"};
// The program ran but did not succeed: it exited with a code other than 0
// ("exit status 3") or was ended by a signal ("signal: killed").
inline const ErrorKind kExitError{"exit error"};

struct Command {
  std::string name;               // program name, or a path
  std::vector<std::string> args;  // arguments after the program name
  // "KEY=value" entries added to the inherited environment; an entry
  // replaces an inherited variable of the same name.
  std::vector<std::string> env;
  std::filesystem::path dir;  // working folder; empty: this process's own
};

struct RunResult {
  // Standard output and standard error together, in the order written.
  std::string output;
  // The exit code when the program ended by itself, -1 otherwise.
  int exit_code = -1;
  // Nothing on success; otherwise why not: a start failure (kExecNotFound
  // among them), kExitError, or the context's error wrapped in
  // "signal: killed" when the context ended the program.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The full path that running `name` would start: `name` itself when it
// contains a slash, otherwise the first executable file of that name in a
// directory of PATH.
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

// Runs `cmd` to its end with standard input empty, and collects its output.
// When `ctx` ends first, the program is killed.
[[nodiscard]] RunResult Run(const Command& cmd, const Context& ctx = Context::Background());

// Runs `cmd` to its end on this process's own standard input, output and
// error (the program shares the console). When `on_stdout` is given, the
// program's standard output goes to it instead, chunk by chunk as written.
// Fails with the start failure, kExitError, or (context ended) "signal: killed".
[[nodiscard]] Result<void> RunAttached(
    const Command& cmd, const Context& ctx = Context::Background(),
    const std::function<void(std::string_view)>& on_stdout = nullptr);

struct StartOptions {
  // Detaches the program from this process's console: a session of its own
  // on POSIX, a new console window on Windows.
  bool new_console = false;
};

// Starts `cmd` and lets it go: nothing waits for it or reads its result.
// Returns its process id.
[[nodiscard]] Result<int> Start(const Command& cmd, StartOptions options = {});

}  // namespace vonra::process
