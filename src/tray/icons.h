// The tray's two icons, embedded in the program: each a complete Windows
// icon file of 236 bytes, one directory entry (32 x 32, 32 bits per pixel)
// and a 214-byte PNG of 32 x 32 pixels in 8-bit RGBA, a filled round mark on
// a transparent ground. scripts/make_tray_icons.py draws them.
#pragma once

#include <array>
#include <span>

#include "tray/tray.h"

namespace vonra::tray {

// Sky blue (14, 165, 233).
extern const std::array<unsigned char, 236> kConnectedIcon;
// Slate grey (110, 118, 129).
extern const std::array<unsigned char, 236> kIdleIcon;

// The icon file of `icon`.
std::span<const unsigned char> IconFile(Icon icon);

// The image of an icon file's first directory entry (the PNG of ours), or
// nothing when the file is too short for what its directory says.
std::span<const unsigned char> IconImage(std::span<const unsigned char> ico);

}  // namespace vonra::tray
