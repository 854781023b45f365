#include "tray/icons.h"

#include <cstdint>

namespace vonra::tray {

std::span<const unsigned char> IconFile(Icon icon) {
  return icon == Icon::kConnected ? std::span<const unsigned char>(kConnectedIcon)
                                  : std::span<const unsigned char>(kIdleIcon);
}

std::span<const unsigned char> IconImage(std::span<const unsigned char> ico) {
  // ICONDIR (6 bytes), then ICONDIRENTRY: size of the image at 8, its
  // offset at 12, both little-endian.
  constexpr std::size_t kEntry = 6;
  if (ico.size() < kEntry + 16) return {};
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(ico[at]) | static_cast<std::uint32_t>(ico[at + 1]) << 8 |
           static_cast<std::uint32_t>(ico[at + 2]) << 16 |
           static_cast<std::uint32_t>(ico[at + 3]) << 24;
  };
  const std::uint32_t size = u32(kEntry + 8);
  const std::uint32_t offset = u32(kEntry + 12);
  if (offset > ico.size() || size > ico.size() - offset) return {};
  return ico.subspan(offset, size);
}

}  // namespace vonra::tray
