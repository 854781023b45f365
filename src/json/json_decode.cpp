// The pieces of decoding that are not templates: Go's error texts, Base64,
// integer literals and key matching.
#include <charconv>
#include <cstdint>

#include "json/json.h"

namespace vonra::json {
namespace detail {

// Builds Go's message, e.g. "json: cannot unmarshal string into Go struct field T.a.b of type
// int", with the struct name followed by each field joined by dots. When both the struct name and
// the field path are empty it says "into Go value" instead.
Error TypeError(const DecodeContext& ctx, std::string_view what, std::string_view go_type) {
  std::string message = "json: cannot unmarshal ";
  message += what;
  if (!ctx.struct_name.empty() || !ctx.fields.empty()) {
    message += " into Go struct field ";
    message += ctx.struct_name;
    message += '.';
    for (size_t i = 0; i < ctx.fields.size(); ++i) {
      if (i > 0) message += '.';
      message += ctx.fields[i];
    }
  } else {
    message += " into Go value";
  }
  message += " of type ";
  message += go_type;
  return Error(std::move(message));
}

// A raw value is described as "object". The closing "value" is returned only for a kind the switch
// does not list.
std::string_view Describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
    case Value::Kind::kRaw:
      return "object";
  }
  return "value";
}

std::optional<int64_t> ParseInteger(std::string_view literal, int64_t min, int64_t max) {
  int64_t n = 0;
  // from_chars must use up the whole literal, so "1.5" or "1e3" fails here, and so does a value
  // too large for int64_t.
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  if (n < min || n > max) return std::nullopt;
  return n;
}

bool EqualFoldKey(std::string_view key, std::string_view field) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  size_t k = 0;
  for (char f : field) {
    if (k >= key.size()) return false;
    unsigned char fc = lower(static_cast<unsigned char>(f));
    std::string_view rest = key.substr(k);
    if (fc == 'k' && rest.starts_with("\u212A")) {  // Kelvin sign
      k += 3;
    } else if (fc == 's' && rest.starts_with("\u017F")) {  // long s
      k += 2;
    } else if (lower(static_cast<unsigned char>(key[k])) == fc) {
      k += 1;
    } else {
      return false;
    }
  }
  // Every byte of the key must have been matched, so a longer key fails.
  return k == key.size();
}

Result<std::string> DecodeBase64(std::string_view src) {
  // Go's base64.StdEncoding (padding required, line breaks skipped, not
  // strict about the unused bits), with its error offsets.
  auto corrupt = [](size_t offset) {
    return Fail(Error("illegal base64 data at input byte " + std::to_string(offset)));
  };
  auto decode = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto skipLineBreaks = [&](size_t& si) {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r'))
      ++si;
  };

  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    int length = 4;  // sextets in this quantum
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    for (int j = 0; j < 4; ++j) {
      // At end of input a clean quantum boundary returns the output. Otherwise the offset is si -
      // j; for "QUJ" that is 3 - 3 = 0.
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt(si - j);
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      int value = decode(in);
      if (value >= 0) {
        quantum[j] = static_cast<uint32_t>(value);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A line break is not a sextet, so j is stepped back to refill this slot.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: the quantum ends here.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {  // "==" expected, the first '=' read
        skipLineBreaks(si);
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      skipLineBreaks(si);
      // Bytes after the padding, other than line breaks, are an error. This quantum's bytes are
      // still appended first.
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      length = j;
      break;
    }
    // Example: "TWE=" gives sextets 19, 22, 4 with length 3, which yields the two bytes "Ma".
    uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16);
    if (length >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (length == 4) out += static_cast<char>(v & 0xFF);
    if (trailing_garbage) return corrupt(garbage_at);
  }
  return out;
}

}  // namespace detail

// The value is copied as is; the context is not used.
Result<void> Codec<Value>::Decode(const Value& j, Value& out, detail::DecodeContext&) {
  out = j;
  return Ok();
}

}  // namespace vonra::json
