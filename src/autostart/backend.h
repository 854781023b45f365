// A mechanism that starts a program at the user's login: what the exported
// operations of autostart.h drive. Both mechanisms are ordinary portable code
// (they only run the system's programs), built on every platform and tested
// here with fake programs; autostart_<platform>.cpp picks the one the
// platform uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/autostart.h"
#include "base/result.h"

namespace vonra::autostart {

// What runs at login: a program and its arguments.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Registers or replaces the registration for `launch`.
  [[nodiscard]] virtual Result<void> Register(const Launch& launch) = 0;
  [[nodiscard]] virtual Result<void> Start() = 0;
  virtual void Stop() = 0;
  [[nodiscard]] virtual Result<void> Unregister() = 0;
  virtual Status Query() = 0;
  // Stops the background program and waits until it has gone.
  virtual void StopRunning() = 0;
  virtual std::string_view StartsWhen() const = 0;
  // Whether Register would take `launch` (a mechanism that can tell before
  // writing anything says so here).
  [[nodiscard]] virtual Result<void> Check(const Launch& /*launch*/) { return Ok(); }
  // The registration as it is, and putting it back; a mechanism that keeps
  // nothing leaves `kept` false.
  virtual Saved Save() { return {}; }
  virtual void Restore(const Saved& /*saved*/) {}
  virtual Sessions LoginSessions() { return {}; }
  // Registers the registration a system package installed, for this user,
  // writing none of its own.
  [[nodiscard]] virtual Result<void> EnablePackaged() {
    return Fail(Error("no package installs a registration on this system"));
  }
};

// The platform's mechanism.
Backend& platformBackend();

// What the registration runs: the background program beside the console
// program in `program_dir` (empty: the running program's folder) with
// "--log-file" and the log path, or else the console program with "up",
// "--log-file" and the log path.
[[nodiscard]] Result<Launch> daemonPath(const std::filesystem::path& program_dir);

// The background program in the folder of `program`, when a file (not a
// folder) of that name is there; empty otherwise.
std::filesystem::path siblingDaemon(const std::filesystem::path& program);

}  // namespace vonra::autostart
