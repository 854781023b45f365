// Reading JSON text into a Value: an iterative parser (nesting depth costs
// heap, not stack) whose error texts are those of Go's scanner.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "json/json.h"

namespace vonra::json {

// ---------------------------------------------------------------------------
// Value

Value::Value(const Value& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(other.text_),
      items_(other.items_),
      members_(other.members_) {}  // source_ views the parsed input: not carried into copies

Value::Value(Value&&) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  // Children that have children of their own are moved onto a work list and
  // taken apart there, so releasing a value never recurses more than a level.
  auto nested = [](const Value& v) { return !v.items_.empty() || !v.members_.empty(); };
  std::vector<Value> pending;
  auto adopt = [&](Value& v) {
    for (Value& item : v.items_) {
      if (nested(item)) pending.push_back(std::move(item));
    }
    for (Member& m : v.members_) {
      if (nested(m.value)) pending.push_back(std::move(m.value));
    }
  };
  adopt(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

Value::Value(double d) : kind_(Kind::kNumber) {
  // The literal is formatted when written (Writer::Double); keep the number's
  // exact shortest text here.
  Writer w;
  if (w.Double(d)) {
    text_ = w.Take();
  } else if (d != d) {
    text_ = "NaN";
  } else {
    text_ = d > 0 ? "+Inf" : "-Inf";
  }
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

Value Value::Map(std::vector<Member> members) {
  // std::map<std::string> orders keys by their bytes (char_traits<char>
  // compares as unsigned char), the order Go writes map keys in.
  std::map<std::string, Value> sorted;
  for (Member& m : members)
    sorted.insert_or_assign(std::move(m.key), std::move(m.value));
  Value v;
  v.kind_ = Kind::kObject;
  v.members_.reserve(sorted.size());
  for (auto& [key, value] : sorted)
    v.members_.push_back({key, std::move(value)});
  return v;
}

Value Value::Raw(std::string json_text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(json_text);
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void Value::Append(Value item) {
  items_.push_back(std::move(item));
}

void Value::Add(std::string key, Value value) {
  members_.push_back({std::move(key), std::move(value)});
}

// ---------------------------------------------------------------------------
// Parser

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How Go's scanner shows the offending byte: 'x', '\n', '\'', '"', 'ÿ'
// (a byte above 0x7f is shown as the Latin-1 character of that value).
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  AppendRune(utf8, c);
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view data, bool first_only) : data_(data), first_only_(first_only) {}

  Result<Value> Run() {
    struct Open {
      Value value;
      size_t begin;
      std::string key;  // the pending member's key, for objects
    };
    std::vector<Open> stack;
    Value done;

    for (;;) {
      // A value begins here.
      skipSpace();
      if (atEnd()) return Fail(unexpectedEnd(stack.empty()));
      char c = data_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<size_t>(kMaxDepth))
          return Fail(syntax("exceeded max depth"));
        Value container = c == '{' ? Value::Object({}) : Value::Array({});
        stack.push_back({std::move(container), pos_, {}});
        ++pos_;
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd(false));
        if (data_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          done = close(stack.back().value, stack.back().begin);
          stack.pop_back();
        } else if (c == '{') {
          auto key = objectKey();
          if (!key) return Fail(key.error());
          stack.back().key = std::move(*key);
          continue;
        } else {
          continue;
        }
      } else {
        auto value = scalar();
        if (!value) return Fail(value.error());
        done = std::move(*value);
      }

      // A value has ended: hand it to its container, closing as many
      // containers as end here.
      for (;;) {
        if (stack.empty()) return finish(std::move(done));
        Open& top = stack.back();
        bool object = top.value.kind_ == Value::Kind::kObject;
        if (object) {
          top.value.members_.push_back({std::move(top.key), std::move(done)});
        } else {
          top.value.items_.push_back(std::move(done));
        }
        skipSpace();
        if (atEnd()) return Fail(unexpectedEnd(false));
        char next = data_[pos_];
        if (next == ',') {
          ++pos_;
          if (object) {
            skipSpace();
            if (atEnd()) return Fail(unexpectedEnd(false));
            auto key = objectKey();
            if (!key) return Fail(key.error());
            top.key = std::move(*key);
          }
          break;  // the next element's value
        }
        if (next == (object ? '}' : ']')) {
          ++pos_;
          done = close(top.value, top.begin);
          stack.pop_back();
          continue;
        }
        return Fail(syntax(object ? "after object key:value pair" : "after array element"));
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= data_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(data_[pos_]))
      ++pos_;
  }

  Error syntax(std::string_view context) const {
    return Error("invalid character " + quoteChar(static_cast<unsigned char>(data_[pos_])) + " " +
                 std::string(context));
  }

  // The input ended inside a value. `before_value`: nothing but white space
  // had been read.
  Error unexpectedEnd(bool before_value) const {
    if (!first_only_) return Error("unexpected end of JSON input");
    // A stream decoder tells "nothing there" from "cut short".
    return before_value ? Error(kEOF) : Error(kUnexpectedEOF);
  }

  Value close(Value& container, size_t begin) {
    container.source_ = data_.substr(begin, pos_ - begin);
    return std::move(container);
  }

  Result<Value> finish(Value value) {
    if (!first_only_) {
      skipSpace();
      if (!atEnd()) return Fail(syntax("after top-level value"));
    }
    return value;
  }

  // At the first byte after '{' or ',' (white space skipped): a key and its colon.
  Result<std::string> objectKey() {
    if (data_[pos_] != '"') return Fail(syntax("looking for beginning of object key string"));
    auto key = string();
    if (!key) return key;
    skipSpace();
    if (atEnd()) return Fail(unexpectedEnd(false));
    if (data_[pos_] != ':') return Fail(syntax("after object key"));
    ++pos_;
    return key;
  }

  Result<Value> scalar() {
    size_t begin = pos_;
    char c = data_[pos_];
    Value v;
    if (c == '"') {
      auto s = string();
      if (!s) return Fail(s.error());
      v = Value(std::move(*s));
    } else if (c == '-' || isDigit(c)) {
      if (auto r = number(); !r) return Fail(r.error());
      v = Value::Number(std::string(data_.substr(begin, pos_ - begin)));
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto r = literal(word); !r) return Fail(r.error());
      if (c != 'n') v = Value(c == 't');
    } else {
      return Fail(syntax("looking for beginning of value"));
    }
    v.source_ = data_.substr(begin, pos_ - begin);
    return v;
  }

  Result<void> literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return Fail(unexpectedEnd(false));
      if (data_[pos_] != word[i]) {
        return Fail(syntax("in literal " + std::string(word) + " (expecting " +
                           quoteChar(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    return Ok();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; ends at the first byte
  // that cannot continue it, which the caller then judges in its context.
  Result<void> number() {
    if (data_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return Fail(unexpectedEnd(false));
      if (!isDigit(data_[pos_])) return Fail(syntax("in numeric literal"));
    }
    if (data_[pos_] == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(data_[pos_]))
        ++pos_;
    }
    if (!atEnd() && data_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return Fail(unexpectedEnd(false));
      if (!isDigit(data_[pos_])) return Fail(syntax("after decimal point in numeric literal"));
      while (!atEnd() && isDigit(data_[pos_]))
        ++pos_;
    }
    if (!atEnd() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
      if (atEnd()) return Fail(unexpectedEnd(false));
      if (!isDigit(data_[pos_])) return Fail(syntax("in exponent of numeric literal"));
      while (!atEnd() && isDigit(data_[pos_]))
        ++pos_;
    }
    return Ok();
  }

  // The four hex digits of a "\u" escape.
  Result<int> hex4() {
    int value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (atEnd()) return Fail(unexpectedEnd(false));
      int digit = hexValue(data_[pos_]);
      if (digit < 0) return Fail(syntax("in \\u hexadecimal character escape"));
      value = value * 16 + digit;
    }
    return value;
  }

  // Whether "\uXXXX" with a low surrogate follows at pos_; consumes it if so.
  std::optional<int> lowSurrogate() {
    std::string_view rest = data_.substr(pos_);
    if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') return std::nullopt;
    int value = 0;
    for (int i = 2; i < 6; ++i) {
      int digit = hexValue(rest[i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    if (value < 0xDC00 || value > 0xDFFF) return std::nullopt;
    pos_ += 6;
    return value;
  }

  // At the opening quote: the decoded string. Invalid UTF-8 bytes and
  // unpaired surrogate escapes become U+FFFD, as Go decodes them.
  Result<std::string> string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (atEnd()) return Fail(unexpectedEnd(false));
      unsigned char c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Fail(syntax("in string literal"));
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return Fail(unexpectedEnd(false));
        char e = data_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            ++pos_;
            auto r = hex4();
            if (!r) return Fail(r.error());
            char32_t rune = static_cast<char32_t>(*r);
            if (rune >= 0xD800 && rune <= 0xDBFF) {
              auto low = lowSurrogate();
              rune =
                  low ? 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(*low) - 0xDC00)
                      : kReplacementChar;
            } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
              rune = kReplacementChar;
            }
            AppendRune(out, rune);
            continue;  // pos_ is already past the escape
          }
          default:
            return Fail(syntax("in string escape code"));
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      Rune r = DecodeRune(data_.substr(pos_));
      if (r.value == kReplacementChar && r.size == 1) {
        AppendRune(out, kReplacementChar);
      } else {
        out.append(data_.substr(pos_, r.size));
      }
      pos_ += r.size;
    }
  }

  std::string_view data_;
  bool first_only_;
  size_t pos_ = 0;
};

Result<Value> Parse(std::string_view data) {
  return Parser(data, false).Run();
}

Result<Value> ParseFirst(std::string_view data) {
  return Parser(data, true).Run();
}

}  // namespace vonra::json
