#include <utility>

#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "tray/desktop.h"

namespace vonra::tray {

process::Command outsideService(process::Command cmd, const DesktopOptions& desktop) {
  // Stopping a systemd service ends every process it started, and the
  // update's installer stops this one: the update, and a browser the
  // dashboard item started, must live elsewhere.
  if (!desktop.systemd_service) return cmd;
  if (!process::LookPath("systemd-run")) return cmd;
  std::vector<std::string> args = {"--user", "--scope", "--collect", "--quiet", "--", cmd.name};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.name = "systemd-run";
  cmd.args = std::move(args);
  return cmd;
}

void openWithDesktop(const std::string& target, const DesktopOptions& desktop) {
  const process::Command cmd =
      outsideService({.name = "xdg-open", .args = {target}, .env = {}, .dir = {}}, desktop);
  if (auto started = process::Start(cmd, {.new_console = true}); !started) {
    Logf("[tray] open {}: {}", Quote(target), started.error().Message());
  }
}

void startUpdate(const std::filesystem::path& program, const DesktopOptions& desktop) {
  const process::Command cmd =
      outsideService({.name = program.string(), .args = {"update"}, .env = {}, .dir = {}}, desktop);
  auto started = StartTask([cmd, program] {
    Logf("[update] running {} update", program.string());
    if (auto ran = process::RunAttached(cmd); !ran) {
      Logf("[update] {} update failed: {}", program.string(), ran.error().Message());
    } else {
      Logf("[update] {} update finished", program.string());
    }
  });
  if (!started) Logf("[update] {}", started.error().Message());
}

}  // namespace vonra::tray
