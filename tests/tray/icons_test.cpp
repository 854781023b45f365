// The two embedded icons: whole Windows icon files whose PNG a real decoder
// (libpng) reads as a 32 x 32 round mark of the right colour on a
// transparent ground.
#include "tray/icons.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

namespace vonra::tray {
namespace {

std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct Decoded {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::vector<unsigned char> rgba;
};

// Reads the PNG with libpng's full reader, which checks every chunk's CRC
// and the image data's checksum; the header must say 8-bit RGBA.
bool decode(std::span<const unsigned char> image, Decoded& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Source {
    std::span<const unsigned char> data;
    std::size_t at = 0;
  } source{image};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, [](png_structp p, png_bytep to, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(p));
    if (n > s->data.size() - s->at) png_error(p, "read past the end of the image");
    std::copy_n(s->data.begin() + static_cast<std::ptrdiff_t>(s->at), n, to);
    s->at += n;
  });
  png_read_info(png, info);
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &out.width, &out.height, &depth, &colour, &interlace, nullptr, nullptr);
  const bool rgba8 = depth == 8 && colour == PNG_COLOR_TYPE_RGBA && interlace == PNG_INTERLACE_NONE;
  out.rgba.resize(out.width * out.height * 4);
  std::vector<png_bytep> rows;
  for (png_uint_32 y = 0; y < out.height; ++y)
    rows.push_back(out.rgba.data() + y * out.width * 4);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return rgba8 && source.at == image.size();
}

TEST(TrayIcons, AreIconFilesHoldingOneRoundMarkInTheirColour) {
  struct Case {
    Icon icon;
    unsigned char r, g, b;
  };
  for (const Case& c : {Case{Icon::kConnected, 14, 165, 233}, Case{Icon::kIdle, 110, 118, 129}}) {
    SCOPED_TRACE(c.icon == Icon::kConnected ? "connected" : "idle");
    const std::span<const unsigned char> ico = IconFile(c.icon);
    ASSERT_EQ(ico.size(), 236u);
    // ICONDIR: reserved 0, type 1 (icon), one image.
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1);
    EXPECT_EQ(le16(ico, 4), 1);
    // ICONDIRENTRY: 32 x 32, no palette, 1 plane, 32 bits, 214 bytes at 22.
    EXPECT_EQ(ico[6], 32);
    EXPECT_EQ(ico[7], 32);
    EXPECT_EQ(ico[8], 0);
    EXPECT_EQ(le16(ico, 10), 1);
    EXPECT_EQ(le16(ico, 12), 32);
    EXPECT_EQ(le32(ico, 14), 214u);
    EXPECT_EQ(le32(ico, 18), 22u);
    const std::span<const unsigned char> image = IconImage(ico);
    ASSERT_EQ(image.size(), 214u);
    ASSERT_EQ(image.data(), ico.data() + 22);

    Decoded d;
    ASSERT_TRUE(decode(image, d));
    ASSERT_EQ(d.width, 32u);
    ASSERT_EQ(d.height, 32u);
    auto pixel = [&](int x, int y) { return &d.rgba[static_cast<std::size_t>(y * 32 + x) * 4]; };
    // Opaque in the middle, transparent in the corners, symmetric.
    EXPECT_EQ(pixel(16, 16)[3], 255);
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(31, 31)[3], 0);
    int opaque = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const unsigned char* p = pixel(x, y);
        EXPECT_EQ(p[3], pixel(31 - x, y)[3]) << x << "," << y;
        EXPECT_EQ(p[3], pixel(x, 31 - y)[3]) << x << "," << y;
        if (p[3] == 0) continue;
        if (p[3] == 255) ++opaque;
        EXPECT_EQ(p[0], c.r);
        EXPECT_EQ(p[1], c.g);
        EXPECT_EQ(p[2], c.b);
      }
    }
    // A disc of radius 12.5: about pi * 12.5^2 pixels fully covered.
    EXPECT_GT(opaque, 400);
    EXPECT_LT(opaque, 520);
  }
}

TEST(TrayIcons, AnIconFileShorterThanItsDirectorySaysHasNoImage) {
  const std::span<const unsigned char> ico = IconFile(Icon::kIdle);
  EXPECT_TRUE(IconImage(ico.first(235)).empty());
  EXPECT_TRUE(IconImage(ico.first(10)).empty());
}

}  // namespace
}  // namespace vonra::tray
