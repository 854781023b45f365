// What the Windows tray's menu shows as an item's tooltip, and where.
#include "tray/menu_tips.h"

#include <gtest/gtest.h>

namespace vonra::tray {
namespace {

TEST(MenuItemOfCommand, FindsTheItemWhoseTooltipTheMenuShows) {
  const Look look = initialLook("0.3.3");
  struct Case {
    unsigned command;
    const char* want_tooltip;  // null: no item
  };
  const Case cases[] = {
      {0, nullptr},  // nothing chosen
      {kFirstMenuCommand - 1, nullptr},
      {kFirstMenuCommand + 0, ""},       // the status line has none
      {kFirstMenuCommand + 2, nullptr},  // a separator
      {kFirstMenuCommand + 3, "See this machine and its services"},
      {kFirstMenuCommand + 4, "What the agent has been doing"},
      {kFirstMenuCommand + 5, "Put a check of every link (vonra doctor) on the clipboard"},
      {kFirstMenuCommand + 8, "Download and install the newer version"},
      {kFirstMenuCommand + 10, "Disconnect this machine until the next sign-in"},
      {kFirstMenuCommand + 11, nullptr},  // past the menu
      {0xFFFF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const MenuItem* item = menuItemOfCommand(look, c.command);
    if (c.want_tooltip == nullptr) {
      EXPECT_EQ(item, nullptr);
    } else {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->tooltip, c.want_tooltip);
    }
  }
}

TEST(MenuTipPosition, BesideTheMenuAndOnTheWorkArea) {
  // A 1920 × 1080 screen whose taskbar takes the bottom 40 pixels.
  const ScreenRect work{0, 0, 1920, 1040};
  struct Case {
    std::string name;
    ScreenRect item;
    long width;
    long height;
    ScreenPoint want;
  };
  const Case cases[] = {
      {"room on the right", {800, 500, 1000, 520}, 200, 24, {1004, 500}},
      {"a tray menu at the right edge goes left", {1700, 900, 1900, 920}, 200, 24, {1496, 900}},
      {"the bottom item keeps the tip on the work area",
       {1700, 1020, 1900, 1038},
       200,
       24,
       {1496, 1016}},
      {"no room on either side", {0, 100, 1900, 120}, 300, 24, {0, 100}},
      {"wider than the screen", {100, 100, 200, 120}, 2500, 24, {0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menuTipPosition(c.item, c.width, c.height, work), c.want);
  }
  // Another monitor left of the main one: negative coordinates.
  EXPECT_EQ(menuTipPosition({-600, 10, -400, 30}, 150, 24, {-1920, 0, 0, 1040}),
            (ScreenPoint{-396, 10}));
  EXPECT_EQ(menuTipPosition({-300, 10, -10, 30}, 150, 24, {-1920, 0, 0, 1040}),
            (ScreenPoint{-454, 10}));
}

}  // namespace
}  // namespace vonra::tray
