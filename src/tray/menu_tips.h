// Tooltips of menu items where the desktop's menus have none (Windows): the
// notification-area icon shows the tooltip of the item the user is on
// (WM_MENUSELECT, by mouse or keyboard) in a tooltip window of its own
// beside the item, and hides it on an item without one and when the menu
// closes. Which item a menu command stands for, and where the tip goes, are
// decided here.
#pragma once

#include "tray/tray.h"

namespace vonra::tray {

// The command of the menu's entry i is kFirstMenuCommand + i (0 stands for
// "nothing chosen").
inline constexpr unsigned kFirstMenuCommand = 100;

// The item of `look`'s menu that `command` stands for; null for 0, a
// separator or a command past the menu.
const MenuItem* menuItemOfCommand(const Look& look, unsigned command);

// Screen rectangles and points, in pixels (a Windows RECT and POINT).
struct ScreenRect {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
};
struct ScreenPoint {
  long x = 0;
  long y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// Where a tip of `width` × `height` goes for the menu item at `item`: to the
// right of the menu, level with the item, so it covers no other item; left of
// the menu when the work area (the screen without the taskbar) has no room on
// the right, as for a tray menu at the right edge of the screen; and always
// within the work area.
ScreenPoint menuTipPosition(const ScreenRect& item, long width, long height,
                            const ScreenRect& work_area);

}  // namespace vonra::tray
