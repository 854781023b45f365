// The icons as a StatusNotifierItem hands them over: decoded from the same
// embedded icon files, as ARGB32 pixels in network byte order.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "tray/tray.h"

namespace vonra::tray {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // A, R, G, B for each pixel, row by row
};

// The image of `icon`, decoded once.
[[nodiscard]] Result<Pixmap> IconPixmap(Icon icon);

// Appends `icon` as "a(iiay)" (one entry; none when it cannot be decoded).
int appendPixmaps(sd_bus_message* m, Icon icon);

}  // namespace vonra::tray
