#include "keystore/pem.h"

#include <algorithm>
#include <array>

namespace vonra::keystore {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One line without its end and trailing blanks; `data` moves past it.
std::string_view getLine(std::string_view& data) {
  size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// Standard Base64 with padding; blanks, tabs and line ends are ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = int(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    unsigned value = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - static_cast<size_t>(pad)) {
        v = table[static_cast<unsigned char>(clean[i + j])];
        if (v < 0) return std::nullopt;
      }
      value = value << 6 | static_cast<unsigned>(v);
    }
    out += static_cast<char>(value >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(value >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    unsigned value = 0;
    for (size_t j = 0; j < 3; ++j) {
      value = value << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[value >> (18 - 6 * j) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace

std::optional<PEMBlock> nextPEMBlock(std::string_view& data) {
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    // Each `continue` below gives up on this BEGIN line and looks for the next.
    std::string_view type_line = getLine(rest);
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PEMBlock block;
    block.type = std::string(type_line);
    bool complete = true;
    while (true) {
      if (rest.empty()) {
        complete = false;
        break;
      }
      std::string_view next = rest;
      std::string_view line = getLine(next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.has_headers = true;
      rest = next;
    }
    if (!complete) return std::nullopt;

    size_t end_index;
    size_t trailer_index;
    // Without headers the END line may follow at once (an empty block).
    if (!block.has_headers && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(rest_of_line).empty()) continue;

    auto bytes = decodeBase64(rest.substr(0, end_index));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    std::string_view after = rest.substr(end_index + kEnd.size() - 1);
    getLine(after);
    data = after;
    return block;
  }
}

std::string encodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = encodeBase64(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace vonra::keystore
