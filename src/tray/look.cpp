// What the tray shows for a status record.
#include <fmt/format.h>

#include "tray/tray.h"

namespace vonra::tray {
namespace {

// A tooltip line longer than this is cut.
constexpr std::size_t kTooltipMax = 90;
constexpr std::size_t kTooltipCut = 87;

std::string transportLabel(std::string_view transport) {
  if (transport == "wss") return "WSS fallback";
  if (transport == "quic") return "QUIC";
  return std::string(transport);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

MenuItem* Look::Find(ItemId id) {
  for (MenuItem& item : menu) {
    if (item.id == id && id != ItemId::kSeparator) return &item;
  }
  return nullptr;
}

const MenuItem* Look::Find(ItemId id) const {
  return const_cast<Look*>(this)->Find(id);
}

Look initialLook(std::string_view version) {
  const MenuItem separator{};
  return Look{
      .icon = Icon::kIdle,
      .tooltip = "vonraio \u2014 starting",
      .menu = {
          {ItemId::kStatus, "Starting\u2026", "", false, true},
          {ItemId::kServices, "", "", false, false},
          separator,
          {ItemId::kDashboard, "Open dashboard", "See this machine and its services", true, true},
          {ItemId::kLogFile, "Open log file", "What the agent has been doing", true, true},
          {ItemId::kCopyDiagnostics, "Copy diagnostics",
           "Put a check of every link (vonra doctor) on the clipboard", true, true},
          separator,
          {ItemId::kVersion, fmt::format("Version {}", version), "", false, true},
          {ItemId::kUpdate, "", "Download and install the newer version", true, false},
          separator,
          {ItemId::kQuit, "Quit vonraio", "Disconnect this machine until the next sign-in", true,
           true},
      }};
}

void apply(Look& look, const status::Snapshot& copy, std::int64_t requests_running) {
  std::string title;
  if (copy.State == status::kConnected) {
    look.icon = Icon::kConnected;
    title = "Connected";
    look.tooltip = fmt::format("vonraio \u2014 connected via {}", transportLabel(copy.Transport));
    // While requests pass, both say how many; idle, the plain words stay.
    if (requests_running > 0) {
      const std::string running = fmt::format(" \u00b7 {} request{} running", requests_running,
                                              requests_running == 1 ? "" : "s");
      title = fmt::format("Connected via {}{}", transportLabel(copy.Transport), running);
      look.tooltip += running;
    }
  } else if (copy.State == status::kConnecting) {
    look.icon = Icon::kIdle;
    title = "Connecting\u2026";
    look.tooltip = "vonraio \u2014 connecting";
  } else {
    look.icon = Icon::kIdle;
    title = "Not connected";
    look.tooltip = copy.LastError.empty() ? "vonraio \u2014 not connected"
                                          : "vonraio \u2014 " + firstLine(copy.LastError);
  }
  if (MenuItem* status_line = look.Find(ItemId::kStatus)) status_line->title = std::move(title);
  if (MenuItem* services_line = look.Find(ItemId::kServices)) {
    if (!copy.Services.empty()) {
      services_line->title = "Sharing: " + joined(copy.Services);
      services_line->visible = true;
    } else {
      services_line->visible = false;
    }
  }
}

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.size() > kTooltipMax) return std::string(text.substr(0, kTooltipCut)) + "\u2026";
  return std::string(text);
}

}  // namespace vonra::tray

namespace vonra::tray {

std::optional<process::Command> clipboardCommand(bool wayland, bool x11,
                                                 const std::function<bool(std::string_view)>& found,
                                                 const std::string& text,
                                                 const std::filesystem::path& file) {
  if (wayland && found("wl-copy")) {
    return process::Command{
        .name = "wl-copy", .args = {"--type", "text/plain", "--", text}, .env = {}, .dir = {}};
  }
  // XWayland serves X11 programs on a Wayland desktop too.
  if (x11 && found("xclip")) {
    return process::Command{.name = "xclip",
                            .args = {"-selection", "clipboard", "-in", file.string()},
                            .env = {},
                            .dir = {}};
  }
  return std::nullopt;
}

}  // namespace vonra::tray
