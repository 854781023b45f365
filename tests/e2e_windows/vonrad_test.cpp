// vonrad.exe started by hand, with no option: a GUI-subsystem program with
// no console to write to, it explains itself in a message box and ends when
// the box is closed. Under Wine on a virtual display (scripts/test-windows.sh
// starts Xvfb); the test finds the box by its caption and presses its button
// as a person would, with xdotool.
#include <gtest/gtest.h>

#include "base/env.h"
#include "support/background_program.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace vonra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kXdotool = "/usr/bin/xdotool";

// The window ids of top-level windows named exactly `name`.
std::string windowsNamed(const std::string& name) {
  auto found = support::RunProgram(kXdotool, {"search", "--name", "^" + name + "$"}, {});
  return found.exit_code == 0 ? found.out : "";
}

TEST(VonradWindows, WithoutAnOptionExplainsItselfInAMessageBox) {
  const fs::path bin = envOrDefault("VONRA_TEST_WINDOWS_BIN", "");
  const fs::path wine = envOrDefault("VONRA_WINE", "/usr/lib/wine/wine64");
  if (bin.empty() || envOrDefault("WINEPREFIX", "").empty()) {
    GTEST_SKIP() << "run by scripts/test-windows.sh (VONRA_TEST_WINDOWS_BIN and WINEPREFIX)";
  }
  if (envOrDefault("DISPLAY", "").empty()) GTEST_SKIP() << "no X display for the message box";
  support::TempHome home;
  support::BackgroundProgram vonrad(wine, {(bin / "vonrad.exe").string()}, {},
                                    home.Root() / "vonrad");
  ASSERT_TRUE(vonrad.Started());

  std::string box;
  ASSERT_TRUE(
      support::Eventually([&] { return !(box = windowsNamed("vonraio")).empty(); }, 60s, 100ms))
      << "no window named vonraio; vonrad.exe: " << vonrad.Errors();
  // Still there: the program waits for the person to read it.
  EXPECT_FALSE(vonrad.WaitExit(1s).has_value());

  // Focus the box (no window manager needed) and press Enter on its button.
  const std::string id = box.substr(0, box.find('\n'));
  auto focus = support::RunProgram(kXdotool, {"windowfocus", "--sync", id}, {});
  ASSERT_EQ(focus.exit_code, 0) << focus.err;
  auto key = support::RunProgram(kXdotool, {"key", "Return"}, {});
  ASSERT_EQ(key.exit_code, 0) << key.err;

  const auto status = vonrad.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "vonrad.exe did not end when its message box was closed";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(vonrad.Output(), "");  // nothing for a console it does not have
}

}  // namespace
}  // namespace vonra::e2e
