// What the tray shows for each state of the agent's status record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tray/tray.h"

namespace vonra::tray {
namespace {

status::Snapshot snapshot(std::string state, std::string transport = "", std::string error = "",
                          std::vector<std::string> services = {}) {
  status::Snapshot s;
  s.State = std::move(state);
  s.Transport = std::move(transport);
  s.LastError = std::move(error);
  s.Services = std::move(services);
  return s;
}

TEST(TrayLook, StartsWithTheWholeMenuInItsOrder) {
  const Look look = initialLook("0.3.3");
  EXPECT_EQ(look.icon, Icon::kIdle);
  EXPECT_EQ(look.tooltip, "vonraio \u2014 starting");
  const std::vector<MenuItem> expected = {
      {ItemId::kStatus, "Starting\u2026", "", false, true},
      {ItemId::kServices, "", "", false, false},
      {},
      {ItemId::kDashboard, "Open dashboard", "See this machine and its services", true, true},
      {ItemId::kLogFile, "Open log file", "What the agent has been doing", true, true},
      {ItemId::kCopyDiagnostics, "Copy diagnostics",
       "Put a check of every link (vonra doctor) on the clipboard", true, true},
      {},
      {ItemId::kVersion, "Version 0.3.3", "", false, true},
      {ItemId::kUpdate, "", "Download and install the newer version", true, false},
      {},
      {ItemId::kQuit, "Quit vonraio", "Disconnect this machine until the next sign-in", true, true},
  };
  EXPECT_EQ(look.menu, expected);
}

TEST(TrayLook, EachStateHasItsIconStatusLineAndTooltip) {
  const std::string long_error(200, 'x');
  struct Case {
    std::string name;
    status::Snapshot copy;
    Icon icon;
    std::string status_line;
    std::string tooltip;
  };
  const Case cases[] = {
      {"connected over QUIC", snapshot("connected", "quic"), Icon::kConnected, "Connected",
       "vonraio \u2014 connected via QUIC"},
      {"connected over WSS", snapshot("connected", "wss"), Icon::kConnected, "Connected",
       "vonraio \u2014 connected via WSS fallback"},
      {"another transport word as it stands", snapshot("connected", "h3"), Icon::kConnected,
       "Connected", "vonraio \u2014 connected via h3"},
      {"connecting, an old error kept", snapshot("connecting", "", "dial: refused"), Icon::kIdle,
       "Connecting\u2026", "vonraio \u2014 connecting"},
      {"starting", snapshot("starting"), Icon::kIdle, "Not connected",
       "vonraio \u2014 not connected"},
      {"disconnected without an error", snapshot("disconnected"), Icon::kIdle, "Not connected",
       "vonraio \u2014 not connected"},
      {"disconnected with an error", snapshot("disconnected", "", "register: EOF"), Icon::kIdle,
       "Not connected", "vonraio \u2014 register: EOF"},
      {"only the error's first line", snapshot("disconnected", "", "short\n" + long_error),
       Icon::kIdle, "Not connected", "vonraio \u2014 short"},
      {"a long error cut", snapshot("disconnected", "", long_error), Icon::kIdle, "Not connected",
       "vonraio \u2014 " + std::string(87, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Look look = initialLook("0.3.3");
    apply(look, c.copy);
    EXPECT_EQ(look.icon, c.icon);
    EXPECT_EQ(look.Find(ItemId::kStatus)->title, c.status_line);
    EXPECT_EQ(look.tooltip, c.tooltip);
    EXPECT_FALSE(look.Find(ItemId::kStatus)->enabled);
  }
}

// Requests passing show on the status line and in the tooltip while
// connected; otherwise the words stay as they are.
TEST(TrayLook, RequestsRunningShowWhileConnected) {
  struct Case {
    std::string name;
    status::Snapshot copy;
    std::int64_t running;
    std::string status_line;
    std::string tooltip;
  };
  const Case cases[] = {
      {"idle", snapshot("connected", "quic"), 0, "Connected", "vonraio \u2014 connected via QUIC"},
      {"one", snapshot("connected", "quic"), 1, "Connected via QUIC \u00b7 1 request running",
       "vonraio \u2014 connected via QUIC \u00b7 1 request running"},
      {"two over WSS", snapshot("connected", "wss"), 2,
       "Connected via WSS fallback \u00b7 2 requests running",
       "vonraio \u2014 connected via WSS fallback \u00b7 2 requests running"},
      {"connecting", snapshot("connecting"), 3, "Connecting\u2026", "vonraio \u2014 connecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Look look = initialLook("0.3.3");
    apply(look, c.copy, c.running);
    EXPECT_EQ(look.Find(ItemId::kStatus)->title, c.status_line);
    EXPECT_EQ(look.tooltip, c.tooltip);
  }
}

TEST(TrayClipboard, TakesTheSessionsClipboardProgram) {
  const std::filesystem::path file = "/home/u/.vonra/diagnostics.json";
  struct Case {
    std::string name;
    bool wayland;
    bool x11;
    std::vector<std::string> on_path;
    std::optional<std::vector<std::string>> want;  // name and arguments
  };
  const Case cases[] = {
      {"wayland",
       true,
       false,
       {"wl-copy", "xclip"},
       std::vector<std::string>{"wl-copy", "--type", "text/plain", "--", "{\"ok\":true}"}},
      {"wayland without wl-copy uses XWayland",
       true,
       true,
       {"xclip"},
       std::vector<std::string>{"xclip", "-selection", "clipboard", "-in", file.string()}},
      {"x11",
       false,
       true,
       {"wl-copy", "xclip"},
       std::vector<std::string>{"xclip", "-selection", "clipboard", "-in", file.string()}},
      {"x11 with only xsel", false, true, {"xsel"}, std::nullopt},
      {"wayland tool without a display", false, false, {"wl-copy", "xclip"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = clipboardCommand(
        c.wayland, c.x11,
        [&](std::string_view name) {
          return std::find(c.on_path.begin(), c.on_path.end(), name) != c.on_path.end();
        },
        "{\"ok\":true}", file);
    ASSERT_EQ(cmd.has_value(), c.want.has_value());
    if (!cmd) continue;
    std::vector<std::string> got = {cmd->name};
    got.insert(got.end(), cmd->args.begin(), cmd->args.end());
    EXPECT_EQ(got, *c.want);
  }
}

TEST(TrayLook, ServicesLineShowsTheNamesInOrderAndHidesWithoutAny) {
  Look look = initialLook("0.3.3");
  apply(look, snapshot("connected", "quic", "", {"ollama", "jupyter"}));
  const MenuItem* line = look.Find(ItemId::kServices);
  EXPECT_TRUE(line->visible);
  EXPECT_EQ(line->title, "Sharing: ollama, jupyter");
  EXPECT_FALSE(line->enabled);

  apply(look, snapshot("connected", "quic", "", {"comfyui"}));
  EXPECT_EQ(look.Find(ItemId::kServices)->title, "Sharing: comfyui");

  apply(look, snapshot("disconnected", "", "connection closed", {}));
  EXPECT_FALSE(look.Find(ItemId::kServices)->visible);
  // The rest of the menu is untouched.
  const Look start = initialLook("0.3.3");
  for (ItemId id : {ItemId::kDashboard, ItemId::kLogFile, ItemId::kCopyDiagnostics,
                    ItemId::kVersion, ItemId::kUpdate, ItemId::kQuit}) {
    EXPECT_EQ(*look.Find(id), *start.Find(id));
  }
}

TEST(TrayLook, FirstLineCutsByBytes) {
  const std::string e = "\u2026";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"90 bytes whole", std::string(90, 'a'), std::string(90, 'a')},
      {"91 bytes cut", std::string(91, 'a'), std::string(87, 'a') + e},
      {"200 bytes cut", std::string(200, 'a'), std::string(87, 'a') + e},
      {"up to the line feed", "first\nsecond", "first"},
      {"a long first line is still cut", std::string(95, 'b') + "\nx", std::string(87, 'b') + e},
      {"a line feed first leaves nothing", "\nall of it", ""},
      {"a carriage return stays", "dial\r\nmore", "dial\r"},
      {"90 bytes with a character of three", std::string(87, 'a') + "\u65e5",
       std::string(87, 'a') + "\u65e5"},
      // 86 + 3 + 3 bytes: the cut falls after the first byte of a character.
      {"cut inside a character", std::string(86, 'a') + "\u65e5\u672c",
       std::string(86, 'a') + "\xe6" + e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstLine(c.text), c.expected);
  }
}

}  // namespace
}  // namespace vonra::tray
