/*
 * Exported autostart operations, each forwarding to the Backend that platformBackend() returns;
 * the only decision made here is what the registration launches. daemonPath resolves the running
 * executable, optionally moves it into a given program folder, and picks the background program
 * beside it, or else the console program with "up", both with the log path. Install records the
 * folder in g_program_dir, registers, and only after a successful registration starts the agent.
 */
#include "autostart/autostart.h"

#include "autostart/backend.h"
#include "config/config.h"
#include "platform/executable.h"

namespace vonra::autostart {
namespace {

// The program folder of the last Install; empty: the running program's own.
std::filesystem::path g_program_dir;

}  // namespace

std::filesystem::path siblingDaemon(const std::filesystem::path& program) {
  // The candidate always sits in the program's own folder; passing an error_code makes a missing
  // file or an unreadable folder give an empty path instead of throwing.
  const std::filesystem::path daemon = program.parent_path() / platform::kDaemonFile;
  std::error_code ec;
  return std::filesystem::is_regular_file(daemon, ec) ? daemon : std::filesystem::path();
}

Result<Launch> daemonPath(const std::filesystem::path& program_dir) {
  auto self = platform::ExecutablePath();
  if (!self) return Fail(Wrap("locate this executable", self.error()));
  std::error_code ec;
  // canonical resolves symlinks; if it fails, the unresolved path is used rather than failing the
  // call.
  std::filesystem::path program = std::filesystem::canonical(*self, ec);
  if (ec) program = *self;
  // `vonra` started from a download folder registers the installed one.
  if (!program_dir.empty()) program = program_dir / program.filename();
  auto log = LogPath();
  if (!log) return Fail(log.error());
  // Example: program /opt/v/vonra with platform::kDaemonFile present in /opt/v launches that file
  // with --log-file <log>; without it, vonra up --log-file <log>.
  if (auto daemon = siblingDaemon(program); !daemon.empty()) {
    return Launch{daemon, {"--log-file", log->string()}};
  }
  return Launch{program, {"up", "--log-file", log->string()}};
}

Result<std::filesystem::path> LogPath() {
  auto dir = config::Dir();
  if (!dir) return Fail(dir.error());
  return *dir / kLogFileName;
}

Result<void> Install(const std::filesystem::path& program_dir) {
  g_program_dir = program_dir;
  auto launch = daemonPath(g_program_dir);
  if (!launch) return Fail(launch.error());
  if (auto r = platformBackend().Register(*launch); !r) return r;
  return platformBackend().Start();
}

Result<void> InstallPackaged() {
  if (auto r = platformBackend().EnablePackaged(); !r) return r;
  return platformBackend().Start();
}

Result<void> CheckInstall(const std::filesystem::path& program_dir) {
  auto launch = daemonPath(program_dir);
  if (!launch) return Fail(launch.error());
  return platformBackend().Check(*launch);
}

Saved Save() {
  return platformBackend().Save();
}

void Restore(const Saved& saved) {
  platformBackend().Restore(saved);
}

Sessions LoginSessions() {
  return platformBackend().LoginSessions();
}

Result<void> Uninstall() {
  return platformBackend().Unregister();
}

Result<void> Start() {
  return platformBackend().Start();
}

Result<void> Stop() {
  // The backend's Stop reports nothing, so Ok is returned unconditionally.
  platformBackend().Stop();
  return Ok();
}

Result<Status> Report() {
  return platformBackend().Query();
}

void StopRunningAgent() {
  platformBackend().StopRunning();
}

std::string_view StartsWhen() {
  return platformBackend().StartsWhen();
}

}  // namespace vonra::autostart
