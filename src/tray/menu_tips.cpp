#include "tray/menu_tips.h"

#include <algorithm>

namespace vonra::tray {
namespace {

// Between the menu's edge and the tip.
constexpr long kTipGap = 4;

}  // namespace

const MenuItem* menuItemOfCommand(const Look& look, unsigned command) {
  if (command < kFirstMenuCommand || command - kFirstMenuCommand >= look.menu.size()) {
    return nullptr;
  }
  const MenuItem& item = look.menu[command - kFirstMenuCommand];
  return item.id == ItemId::kSeparator ? nullptr : &item;
}

ScreenPoint menuTipPosition(const ScreenRect& item, long width, long height,
                            const ScreenRect& work_area) {
  long x = item.right + kTipGap;
  if (x + width > work_area.right) x = item.left - kTipGap - width;
  // Neither side has room (a very wide tip): over the menu, on the screen.
  x = std::max(work_area.left, std::min(x, work_area.right - width));
  const long y = std::max(work_area.top, std::min(item.top, work_area.bottom - height));
  return {x, y};
}

}  // namespace vonra::tray
