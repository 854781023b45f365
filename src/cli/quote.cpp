#include "cli/quote.h"

#include <fmt/format.h>

namespace vonra::cli {
namespace {

// Length of the UTF-8 sequence at the start of `s` and its code point, or
// length 0 when `s` does not start with a valid sequence.
std::pair<std::size_t, char32_t> decodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (b0 > 0xF4 || (b0 & 0xFE) == 0xC0 || len == 0 || s.size() < len) return {0, 0};
  char32_t rune = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[len] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {len, rune};
}

// Non-ASCII code points that are not printable and so are escaped: the C1
// controls, the line and paragraph separators and the byte-order mark.
bool unprintable(char32_t rune) {
  return (rune >= 0x80 && rune <= 0x9F) || rune == 0xAD || rune == 0x2028 || rune == 0x2029 ||
         rune == 0xFEFF;
}

}  // namespace

std::string quoteGo(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      auto [len, rune] = decodeRune(text);
      if (len == 0) {
        out += fmt::format("\\x{:02x}", c);
        text.remove_prefix(1);
      } else {
        if (unprintable(rune)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    text.remove_prefix(1);
  }
  out += "\"";
  return out;
}

}  // namespace vonra::cli
