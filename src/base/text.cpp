#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace vonra {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool inRange(char32_t r, char32_t lo, char32_t hi) {
  return r >= lo && r <= hi;
}

// Characters above U+00FF that Go does not print inside %q: the separators
// and spaces other than U+0020, the format characters, private use and the
// noncharacters.
bool isUnprintableAboveLatin1(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kRanges) {
    if (inRange(r, range.lo, range.hi)) return true;
  }
  return false;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// Go's fmtFrac: the fraction of v / 10^prec without trailing zeros, and
// without the point when it is zero; returns v / 10^prec.
uint64_t prependFraction(std::string& buf, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& buf, uint64_t v) {
  buf.insert(0, std::to_string(v));
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  int size;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t r;
  if (inRange(c, 0xC2, 0xDF)) {
    size = 2;
    r = c & 0x1F;
  } else if (inRange(c, 0xE0, 0xEF)) {
    size = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (inRange(c, 0xF0, 0xF4)) {
    size = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacementChar, 1};
  }
  if (s.size() < static_cast<size_t>(size)) return {kReplacementChar, 1};
  if (b(1) < lo || b(1) > hi) return {kReplacementChar, 1};
  r = (r << 6) | (b(1) & 0x3F);
  for (int i = 2; i < size; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (inRange(r, 0xD800, 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x100) return inRange(r, 0x20, 0x7E) || (inRange(r, 0xA1, 0xFF) && r != 0xAD);
  return !isUnprintableAboveLatin1(r);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune rune = DecodeRune(s);
    char32_t r = rune.value;
    if (rune.size == 1 && r == kReplacementChar) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, rune.size));
    } else {
      switch (r) {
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
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

std::string QuoteUnprintable(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    const Rune r = DecodeRune(rest);
    const bool invalid = r.value == kReplacementChar && r.size == 1;
    if (invalid || !IsPrint(r.value)) return Quote(s);
    rest.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return std::string(s);
}

bool IsUTF8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.value == kReplacementChar && r.size == 1) return false;
    s.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.value == kReplacementChar && r.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(r.size)));
    }
    s.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return out;
}

std::string FormatList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kSecond = 1'000'000'000;
  int64_t n = d.count();
  bool negative = n < 0;
  // Two's complement negation in unsigned arithmetic also covers the lowest value.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string buf;
  if (u == 0) return "0s";
  if (u < kSecond) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      buf = "\u00b5s";  // Go writes the micro sign
    } else {
      prec = 6;
      buf = "ms";
    }
    u = prependFraction(buf, u, prec);
    prependInt(buf, u);
  } else {
    buf = "s";
    u = prependFraction(buf, u, 9);
    prependInt(buf, u % 60);
    u /= 60;
    if (u > 0) {
      buf.insert(0, "m");
      prependInt(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.insert(0, "h");
        prependInt(buf, u);
      }
    }
  }
  if (negative) buf.insert(0, "-");
  return buf;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return inRange(r, 0x2000, 0x200A);
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.value == kReplacementChar || !IsSpace(r.value)) break;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation
    // byte (at most three back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    const Rune r = DecodeRune(s.substr(start));
    if (r.value == kReplacementChar || static_cast<size_t>(r.size) != s.size() - start ||
        !IsSpace(r.value)) {
      break;
    }
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;  // where the current field began
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    const bool space = r.value != kReplacementChar && IsSpace(r.value);
    if (space && start != std::string_view::npos) {
      fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(r.size);
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

}  // namespace vonra
