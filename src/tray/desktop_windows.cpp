#include <windows.h>

#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "base/wide_text.h"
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

namespace {

// Puts `text` on the clipboard as Unicode text.
bool setClipboardText(const std::string& text) {
  const std::wstring wide = WideFromUTF8(text);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
  if (memory == nullptr) return false;
  void* locked = GlobalLock(memory);
  if (locked == nullptr) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(locked, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(memory);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(memory);
    return false;
  }
  EmptyClipboard();
  // Once set, the clipboard owns the memory.
  const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  if (!set) GlobalFree(memory);
  CloseClipboard();
  return set;
}

}  // namespace

void copyDiagnostics(const std::filesystem::path& program, const std::filesystem::path& report_file,
                     const DesktopOptions& desktop) {
  auto started = StartTask([program, report_file, desktop] {
    std::string report;
    const process::Command cmd{
        .name = program.string(), .args = {"doctor", "--json"}, .env = {}, .dir = {}};
    auto ran = process::RunAttached(cmd, Context::Background(),
                                    [&](std::string_view piece) { report.append(piece); });
    if (report.empty()) {
      if (!ran) Logf("[tray] {} doctor: {}", program.string(), ran.error().Message());
      return;
    }
    if (auto r = WriteFileAtomic(
            report_file, report,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !r) {
      Logf("[tray] copy diagnostics: {}", r.error().Message());
    }
    if (setClipboardText(report)) {
      Logf("[tray] diagnostics copied to the clipboard");
    } else {
      Logf("[tray] diagnostics written to {}", report_file.string());
      openWithDesktop(report_file.string(), desktop);
    }
  });
  if (!started) Logf("[tray] copy diagnostics: {}", started.error().Message());
}

}  // namespace vonra::tray
