#include "tray/pixmap_linux.h"

#include <png.h>

#include <mutex>

#include "tray/icons.h"

namespace vonra::tray {
namespace {

Result<Pixmap> decode(Icon icon) {
  const std::span<const unsigned char> image = IconImage(IconFile(icon));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, image.data(), image.size()) == 0) {
    return Fail(Errorf("tray icon: {}", png.message));
  }
  png.format = PNG_FORMAT_ARGB;
  Pixmap out{static_cast<int>(png.width), static_cast<int>(png.height), {}};
  out.argb.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, out.argb.data(), 0, nullptr) == 0) {
    return Fail(Errorf("tray icon: {}", png.message));
  }
  return out;
}

}  // namespace

Result<Pixmap> IconPixmap(Icon icon) {
  static std::once_flag once;
  static Result<Pixmap> idle = Fail(Error("tray icon: not decoded"));
  static Result<Pixmap> connected = idle;
  std::call_once(once, [] {
    idle = decode(Icon::kIdle);
    connected = decode(Icon::kConnected);
  });
  return icon == Icon::kConnected ? connected : idle;
}

int appendPixmaps(sd_bus_message* m, Icon icon) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r < 0) return r;
  if (auto pixmap = IconPixmap(icon)) {
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", pixmap->width, pixmap->height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', pixmap->argb.data(), pixmap->argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

}  // namespace vonra::tray
