#include "base/log.h"
#include "base/text.h"
#include "tray/desktop.h"

namespace vonra::tray {

process::Command outsideService(process::Command cmd, const DesktopOptions&) {
  return cmd;
}

void openWithDesktop(const std::string& target, const DesktopOptions&) {
  const process::Command cmd{
      .name = "rundll32", .args = {"url.dll,FileProtocolHandler", target}, .env = {}, .dir = {}};
  if (auto started = process::Start(cmd); !started) {
    Logf("[tray] open {}: {}", Quote(target), started.error().Message());
  }
}

void startUpdate(const std::filesystem::path& program, const DesktopOptions&) {
  // The update shows its progress in a console window of its own; nobody
  // waits for it: its installer stops this program and starts the new one.
  const process::Command cmd{.name = program.string(), .args = {"update"}, .env = {}, .dir = {}};
  if (auto started = process::Start(cmd, {.new_console = true}); !started) {
    Logf("[update] {} update: {}", program.string(), started.error().Message());
  }
}

}  // namespace vonra::tray
