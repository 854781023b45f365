// Writing JSON text with Go's escaping and layout.
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "json/json.h"

namespace vonra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A string token copied from valid JSON text, with the escaping Go's encoder
// applies to embedded raw JSON: <, >, & and U+2028/U+2029 become \u escapes,
// everything else stays as written.
void appendRawString(std::string& out, std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
    } else if (c == '\xE2' && i + 2 < token.size() && token[i + 1] == '\x80' &&
               (token[i + 2] == '\xA8' || token[i + 2] == '\xA9')) {
      out += token[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// Whether `literal` is a JSON number.
bool validNumber(std::string_view literal) {
  auto value = Parse(literal);
  return value && value->kind() == Value::Kind::kNumber;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          // Control characters, and <, > and & so that the text can sit
          // inside HTML unchanged.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.value == kReplacementChar && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Valid JSON, but line terminators to JavaScript.
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void Writer::newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;  // the top-level value
  if (levels_.back().count++ > 0) out_ += ',';
  newline();
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
}

void Writer::Uint(uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
}

Result<void> Writer::Double(double d) {
  if (std::isnan(d)) return Fail(Error("json: unsupported value: NaN"));
  if (std::isinf(d))
    return Fail(Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  // Go: the shortest text that reads back as the same number, in plain
  // notation between 1e-6 and 1e21, with an exponent outside (e-7, not e-07).
  double abs = std::fabs(d);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (exponent) {
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
      text.erase(n - 2, 1);
  }
  beforeValue();
  out_ += text;
  return Ok();
}

void Writer::Number(std::string_view literal) {
  beforeValue();
  out_ += literal;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  beforeValue();
  out_ += '"';
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[(v >> 12) & 0x3F];
    out_ += kAlphabet[(v >> 6) & 0x3F];
    out_ += kAlphabet[v & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[(v >> 12) & 0x3F];
    out_ += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out_ += '=';
  }
  out_ += '"';
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  levels_.push_back({0, true});
}

void Writer::Key(std::string_view key) {
  if (levels_.back().count++ > 0) out_ += ',';
  newline();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  int count = levels_.back().count;
  levels_.pop_back();
  if (count > 0) newline();  // an empty object stays "{}", as Go indents it
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  levels_.push_back({0, false});
}

void Writer::EndArray() {
  int count = levels_.back().count;
  levels_.pop_back();
  if (count > 0) newline();
  out_ += ']';
}

Result<void> Writer::Raw(std::string_view json_text) {
  if (auto valid = Parse(json_text); !valid) {
    return Fail(Error::Wrapping(
        "json: error calling MarshalJSON for type json.RawMessage: " + valid.error().Message(),
        valid.error()));
  }
  // The text is valid, so a walk over its tokens can rebuild it through the
  // writer's own layout: commas and colons come from the writer, strings and
  // numbers are copied.
  for (size_t i = 0; i < json_text.size();) {
    char c = json_text[i];
    if (isSpace(c) || c == ',' || c == ':') {
      ++i;
    } else if (c == '{') {
      BeginObject();
      ++i;
    } else if (c == '[') {
      BeginArray();
      ++i;
    } else if (c == '}') {
      EndObject();
      ++i;
    } else if (c == ']') {
      EndArray();
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (json_text[end] != '"')
        end += json_text[end] == '\\' ? 2 : 1;
      std::string_view token = json_text.substr(i, end + 1 - i);
      bool is_key = !levels_.empty() && levels_.back().object && !after_key_;
      if (is_key) {
        if (levels_.back().count++ > 0) out_ += ',';
        newline();
        appendRawString(out_, token);
        out_ += indent_ ? ": " : ":";
        after_key_ = true;
      } else {
        beforeValue();
        appendRawString(out_, token);
      }
      i = end + 1;
    } else {
      size_t end = i;
      while (end < json_text.size() && !isSpace(json_text[end]) && json_text[end] != ',' &&
             json_text[end] != ']' && json_text[end] != '}') {
        ++end;
      }
      Number(json_text.substr(i, end - i));
      i = end;
    }
  }
  return Ok();
}

Result<void> Writer::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      Null();
      return Ok();
    case Value::Kind::kBool:
      Bool(v.AsBool());
      return Ok();
    case Value::Kind::kNumber:
      if (v.Text() == "NaN" || v.Text() == "+Inf" || v.Text() == "-Inf") {
        return Fail(Error("json: unsupported value: " + v.Text()));
      }
      if (!validNumber(v.Text()))
        return Fail(Error("json: invalid number literal " + Quote(v.Text())));
      Number(v.Text());
      return Ok();
    case Value::Kind::kString:
      String(v.Text());
      return Ok();
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.Items()) {
        if (auto r = WriteValue(item); !r) return r;
      }
      EndArray();
      return Ok();
    case Value::Kind::kObject:
      BeginObject();
      for (const Member& m : v.Members()) {
        Key(m.key);
        if (auto r = WriteValue(m.value); !r) return r;
      }
      EndObject();
      return Ok();
    case Value::Kind::kRaw:
      return Raw(v.Text());
  }
  return Ok();
}

}  // namespace vonra::json
