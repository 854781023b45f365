#include "base/utf16.h"

#include <cstdint>

#include "base/text.h"

namespace vonra {
namespace {

bool isHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Whether `s` (1 to 3 bytes) is the start of a valid sequence that needs
// more bytes: the lead byte's length is longer than `s`, and every byte so
// far is one that DecodeRune would accept in its place.
bool incompleteSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t size = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (s.size() >= size) return false;
  if (s.size() >= 2 && (b(1) < lo || b(1) > hi)) return false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::u16string UTF16FromUTF8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    text.remove_prefix(static_cast<std::size_t>(r.size));
    char32_t c = r.value;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string UTF8FromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendRune(out, u);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

std::size_t WholeUTF8Prefix(std::string_view text) {
  // An incomplete sequence is at most 3 bytes long, so its lead byte is one
  // of the last 3.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t start = text.size() - back;
    const auto byte = static_cast<std::uint8_t>(text[start]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return incompleteSequence(text.substr(start)) ? start : text.size();
  }
  return text.size();
}

std::u16string UTF16FromUTF8Pieces::Convert(std::string_view piece) {
  tail_.append(piece);
  const std::size_t whole = WholeUTF8Prefix(tail_);
  std::u16string out = UTF16FromUTF8(std::string_view(tail_).substr(0, whole));
  tail_.erase(0, whole);
  return out;
}

std::string UTF8FromUTF16Pieces::Convert(std::u16string_view piece) {
  tail_.append(piece);
  std::size_t whole = tail_.size();
  if (whole > 0 && isHighSurrogate(tail_[whole - 1])) --whole;
  std::string out = UTF8FromUTF16(std::u16string_view(tail_).substr(0, whole));
  tail_.erase(0, whole);
  return out;
}

std::string UTF8FromUTF16Pieces::Finish() {
  std::string out = UTF8FromUTF16(tail_);
  tail_.clear();
  return out;
}

UTF8FromUTF16Buf::int_type UTF8FromUTF16Buf::underflow() {
  while (gptr() == egptr()) {
    if (ended_) return traits_type::eof();
    std::optional<std::u16string> piece = source_();
    if (piece && !piece->empty()) {
      buffer_ = pieces_.Convert(*piece);
    } else {
      ended_ = true;
      buffer_ = pieces_.Finish();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
  }
  return traits_type::to_int_type(*gptr());
}

}  // namespace vonra
