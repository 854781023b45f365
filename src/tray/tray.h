// The tray of vonrad: an icon whose look, tooltip and menu show what the
// agent is doing, and a menu that opens the dashboard and the log, offers a
// newer release and quits. The model here decides what is shown and what a
// click does; a Backend puts it on the desktop (the notification area on
// Windows, a StatusNotifierItem on a Linux session bus) and reports clicks.
//
//   tray::Run(tray::PlatformBackend(desktop), {.version = build::kVersion,
//                                               .agent = [] { ... RunAgent ... }});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "monitor/counters.h"
#include "process/process.h"
#include "status/status.h"

namespace vonra::tray {

// The two icons: sky blue while connected, slate grey otherwise.
enum class Icon { kIdle, kConnected };

// The menu's lines, top to bottom as the menu shows them.
enum class ItemId {
  kStatus,
  kServices,
  kDashboard,
  kLogFile,
  kCopyDiagnostics,
  kVersion,
  kUpdate,
  kQuit,
  kSeparator
};

struct MenuItem {
  ItemId id = ItemId::kSeparator;
  std::string title;
  std::string tooltip;  // empty: none
  bool enabled = false;
  bool visible = true;

  bool operator==(const MenuItem&) const = default;
};

// Everything the tray shows at one moment.
struct Look {
  Icon icon = Icon::kIdle;
  std::string tooltip;
  std::vector<MenuItem> menu;  // separators included

  // The item `id` of the menu (not a separator), or null when the menu has
  // none.
  MenuItem* Find(ItemId id);
  const MenuItem* Find(ItemId id) const;

  bool operator==(const Look&) const = default;
};

// What the tray needs from the desktop. Run owns the calling thread (the
// program's main thread); the other operations may be called from any task.
class Backend {
 public:
  struct Events {
    // Once, on Run's thread, when the icon exists (or the desktop has no
    // place for one); must not block.
    std::function<void()> ready;
    // An item was chosen; on the backend's thread, must not block.
    std::function<void(ItemId)> clicked;
  };

  virtual ~Backend() = default;
  // Shows `look` and runs the desktop's loop until Quit.
  virtual void Run(const Look& look, Events events) = 0;
  // Shows `look` from now on.
  virtual void Show(const Look& look) = 0;
  // Ends Run; later calls do nothing.
  virtual void Quit() = 0;
  // Opens a web address or a file with the program the desktop associates
  // with it, without waiting; a failure to start it is ignored.
  virtual void Open(const std::string& target) = 0;
  // Starts `program update` for the user, without waiting for it.
  virtual void StartUpdate(const std::filesystem::path& program) = 0;
  // Runs `program doctor --json` and puts its report on the clipboard;
  // where there is no clipboard to put it on, leaves it in `report_file`
  // (owner-only) and opens that. Does not wait for any of it.
  virtual void CopyDiagnostics(const std::filesystem::path& program,
                               const std::filesystem::path& report_file) = 0;
};

// How this process was started, as far as the programs the menu starts care.
struct DesktopOptions {
  // A systemd service runs this process (vonrad fills it from INVOCATION_ID):
  // on Linux what the menu starts goes into a scope of its own, so that
  // stopping the service does not end it too.
  bool systemd_service = false;
};

// The desktop of this platform: the notification area on Windows; on Linux
// a StatusNotifierItem on the session bus, or no icon at all when there is
// no session bus or no tray host on it.
std::shared_ptr<Backend> PlatformBackend(const DesktopOptions& desktop);

// Where the update item learns of a newer release.
struct UpdateCheck {
  // The newest published version, or why it could not be found.
  std::function<Result<std::string>()> latest;
  // Whether version `a` is strictly older than version `b`.
  std::function<bool(std::string_view a, std::string_view b)> is_older;
};

struct Options {
  // This build's version: shown in the menu and compared with the newest.
  std::string version;
  // The agent's whole work, started once the icon exists.
  std::function<void()> agent;
  // Without `latest` the update item is never offered.
  UpdateCheck updates;
  // A copy of the agent's status record.
  std::function<status::Snapshot()> status = status::Get;
  // How many proxied requests the agent serves now (the agent runs in this
  // process).
  std::function<std::int64_t()> requests_running = [] {
    return monitor::ProcessCounters().requests_in_flight.load(std::memory_order_relaxed);
  };
  std::chrono::milliseconds refresh_period = std::chrono::seconds(1);
  std::chrono::milliseconds update_period = std::chrono::hours(24);
  // The dashboard's origin ("/dashboard" is added) and the release site's.
  std::string dashboard_url;
  std::string release_url;
  // The agent's log file, opened by "Open log file".
  std::function<Result<std::filesystem::path>()> log_path;
  // This program's own file; the console program is looked for beside it.
  std::function<Result<std::filesystem::path>()> executable;
};

// The build's settings and the agent's log path, for the programs.
Options DefaultOptions();

// Runs the tray on the calling thread until Quit is chosen.
void Run(const std::shared_ptr<Backend>& backend, Options options);

// The look before the agent has said anything: the idle icon, "vonraio —
// starting", and the whole menu.
Look initialLook(std::string_view version);

// Shows one copy of the status record, with the number of requests the
// agent serves now: icon, tooltip, status line and services line.
void apply(Look& look, const status::Snapshot& copy, std::int64_t requests_running = 0);

// The program that puts text on the clipboard of a desktop session, given
// whether it has a Wayland and an X11 display and which programs are on
// PATH: wl-copy on Wayland (the text as its argument), else xclip on X11
// (reading `file`); nothing otherwise. xsel reads only its standard input,
// which the programs the tray starts do not get.
std::optional<process::Command> clipboardCommand(bool wayland, bool x11,
                                                 const std::function<bool(std::string_view)>& found,
                                                 const std::string& text,
                                                 const std::filesystem::path& file);

// The first line of `text`, cut to 87 bytes and "…" when longer than 90
// bytes (the cut may fall inside a character).
std::string firstLine(std::string_view text);

}  // namespace vonra::tray
