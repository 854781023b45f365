// JSON as the peers of this agent write and read it (the relay, the control
// plane, the stored files): the same escaping, key order, error texts and
// decoding rules as Go's encoding/json, so bytes on the wire and messages in
// the log are the ones those peers produce and expect.
//
// A record states its JSON form once, in a table of fields used for both
// directions:
//
//   struct RegisterResponse {
//     std::string SessionToken;
//     int64_t HeartbeatInterval = 0;
//     static constexpr auto JsonFields() {
//       return json::Record<RegisterResponse>(
//           "relay.RegisterResponse",  // package.Type, as Go error texts name it
//           json::Field("sessionToken", &RegisterResponse::SessionToken),
//           json::Field("heartbeatIntervalS", &RegisterResponse::HeartbeatInterval));
//     }
//   };
//
//   auto text = json::Marshal(reply);         // {"sessionToken":"…","heartbeatIntervalS":30}
//   RegisterResponse r;
//   auto ok = json::Unmarshal(body, r);       // exactly one value, as frames are read
//
// Records are written in field order. Reading matches keys to fields without
// regard to letter case (the last of several matching keys wins), ignores
// unknown keys, leaves missing keys and nulls at the zero value and fails on a
// value of the wrong type ("json: cannot unmarshal string into Go struct field
// HeartbeatResponse.ok of type bool").
//
// Field types: std::string, bool, int, int64_t, records, std::vector<T>,
// std::map<std::string, T>, std::optional<T> (nullopt ↔ null), json::Value,
// and two explicit kinds:
//   BytesField  std::optional<std::string> written as standard Base64; a
//               never-set value (nullopt) as null, an empty one as "".
//               Reading null or a missing key gives nullopt, "" gives "";
//               callers treat both as empty.
//   RawField    std::string holding a value's exact JSON text, undecoded;
//               a missing key leaves it empty, null gives "null"; an empty
//               one is written as null.
// Option kOmitEmpty leaves a field out when it is empty ("", 0, false,
// nullopt, an empty container or byte string).
//
// Values built as maps (envelopes, payloads) use json::Value::Map, which
// orders keys by their bytes the way Go writes maps:
//
//   json::Value::Map({{"type", "register"}, {"payload", json::Value::Map({...})}})
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vonra::json {

// Deepest nesting of arrays and objects accepted when reading, as in Go.
inline constexpr int kMaxDepth = 10000;

struct Member;

// A JSON value: what the reader produces and what map-built messages are made
// of. Objects keep their members in the order given (read: document order,
// duplicates included); numbers keep their literal text so that integer range
// and fractions are judged exactly.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };

  Value() = default;  // null
  // Implicit on purpose: Value::Map({{"port", 7443}, {"ok", true}}).
  Value(std::nullptr_t);  // NOLINT
  Value(bool b);          // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I n);  // NOLINT
  Value(double d);                                                        // NOLINT
  Value(std::string s);                                                   // NOLINT
  Value(std::string_view s);                                              // NOLINT
  Value(const char* s);                                                   // NOLINT

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  // Iterative, so that a deeply nested value read from a peer cannot exhaust
  // the stack when it is released.
  ~Value();

  static Value Array(std::vector<Value> items);
  // An object with its members in the given order.
  static Value Object(std::vector<Member> members);
  // An object written as Go writes a map: keys in byte order, and of several
  // equal keys the last one given.
  static Value Map(std::vector<Member> members);
  // JSON text embedded as it is (compacted, with Go's escaping of <, >, & and
  // U+2028/U+2029 inside strings); writing fails if it is not one valid value.
  static Value Raw(std::string json_text);
  // A number from its literal text (not checked; for values read elsewhere).
  static Value Number(std::string literal);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return bool_; }
  // The decoded text of a string, the literal of a number, the text of Raw.
  const std::string& Text() const { return text_; }
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  // The last member named exactly `key`, or null.
  const Value* Find(std::string_view key) const;
  // For a value produced by Parse: its exact text in the input (valid while
  // the input is). Empty for built values.
  std::string_view Source() const { return source_; }

  // Building: append to an array or object made by Array()/Object().
  void Append(Value item);
  void Add(std::string key, Value value);

 private:
  friend class Parser;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string_view source_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined here, where Member is complete.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) inline Value::Value(I n)
    : kind_(Kind::kNumber), text_(std::to_string(n)) {}
inline Value::Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
inline Value::Value(const char* s) : kind_(Kind::kString), text_(s) {}

// Reading without a destination type. Exactly one value (white space around
// it allowed), Go's syntax error texts ("unexpected end of JSON input",
// "invalid character 'x' after top-level value", …). Source() views of the
// result point into `data`.
[[nodiscard]] Result<Value> Parse(std::string_view data);

// The first value of `data`; whatever follows it is ignored, as Go's stream
// decoder does for HTTP replies. Empty input (or only white space) is kEOF,
// input that ends inside the value is kUnexpectedEOF.
[[nodiscard]] Result<Value> ParseFirst(std::string_view data);

// Writes JSON text. Compact, or indented as Go's MarshalIndent with two
// spaces (no line break after the last closing bracket). Strings are escaped
// the way Go's encoder escapes them.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  [[nodiscard]] Result<void> Double(double d);  // NaN and infinities fail
  void Number(std::string_view literal);
  void String(std::string_view s);
  void Base64(std::string_view bytes);
  [[nodiscard]] Result<void> Raw(std::string_view json_text);
  [[nodiscard]] Result<void> WriteValue(const Value& v);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  bool indent_;
  std::string out_;
  struct Level {
    int count;  // elements or members written so far
    bool object;
  };
  std::vector<Level> levels_;  // the open containers, innermost last
  bool after_key_ = false;
};

// Go's escaping of a string as a quoted JSON string, appended to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Decoding context and errors (used by the templates below).

namespace detail {

// Where a decoder is: the innermost record's name and the path of JSON field
// names from the top, as Go's error texts show them ("HB.ok", "Report.services.name").
struct DecodeContext {
  std::string_view struct_name;
  std::vector<std::string_view> fields;
};

// "json: cannot unmarshal <what> into Go struct field <S>.<path> of type <T>"
// or "… into Go value of type <T>" outside any record. `what` is "string",
// "number", "number 1.5", "bool", "array" or "object".
Error TypeError(const DecodeContext& ctx, std::string_view what, std::string_view go_type);
// The `what` word for a value of the wrong type.
std::string_view Describe(const Value& v);

[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);
// Go's bytes.EqualFold restricted to the case where `field` is ASCII: ASCII
// letters without regard to case, plus the Kelvin sign and long s that Unicode
// folds onto 'k' and 's'.
bool EqualFoldKey(std::string_view key, std::string_view field);

}  // namespace detail

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is written and read.

template <typename T>
struct Codec;

template <typename T>
concept HasJsonFields = requires {
  T::JsonFields();
};

enum Options : unsigned { kNoOptions = 0, kOmitEmpty = 1 };

template <>
struct Codec<std::string> {
  static std::string GoType() { return "string"; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Result<void> Encode(Writer& w, const std::string& v) {
    w.String(v);
    return Ok();
  }
  static Result<void> Decode(const Value& j, std::string& out, detail::DecodeContext& ctx) {
    if (j.IsNull()) return Ok();
    if (j.kind() != Value::Kind::kString)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    out = j.Text();
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static std::string GoType() { return "bool"; }
  static bool IsEmpty(bool v) { return !v; }
  static Result<void> Encode(Writer& w, bool v) {
    w.Bool(v);
    return Ok();
  }
  static Result<void> Decode(const Value& j, bool& out, detail::DecodeContext& ctx) {
    if (j.IsNull()) return Ok();
    if (j.kind() != Value::Kind::kBool)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    out = j.AsBool();
    return Ok();
  }
};

namespace detail {
// The exact integer of a number literal, or nothing when it has a fraction
// or exponent or lies outside [min, max].
std::optional<int64_t> ParseInteger(std::string_view literal, int64_t min, int64_t max);
}  // namespace detail

// Signed integers. Go names its 64-bit int "int"; the range checked is the
// C++ type's.
template <typename I>
requires(std::same_as<I, int> || std::same_as<I, int64_t>) struct Codec<I> {
  static std::string GoType() { return std::same_as<I, int> ? "int" : "int64"; }
  static bool IsEmpty(I v) { return v == 0; }
  static Result<void> Encode(Writer& w, I v) {
    w.Int(v);
    return Ok();
  }
  static Result<void> Decode(const Value& j, I& out, detail::DecodeContext& ctx) {
    if (j.IsNull()) return Ok();
    if (j.kind() != Value::Kind::kNumber)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    auto n = detail::ParseInteger(j.Text(), std::numeric_limits<I>::min(),
                                  std::numeric_limits<I>::max());
    if (!n) return Fail(detail::TypeError(ctx, "number " + j.Text(), GoType()));
    out = static_cast<I>(*n);
    return Ok();
  }
};

// Any JSON value, kept as a tree (Go's interface{}). Source() views are not
// kept.
template <>
struct Codec<Value> {
  static std::string GoType() { return "interface {}"; }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static Result<void> Encode(Writer& w, const Value& v) { return w.WriteValue(v); }
  static Result<void> Decode(const Value& j, Value& out, detail::DecodeContext&);
};

// std::optional<T>: nullopt is null, both ways.
template <typename T>
struct Codec<std::optional<T>> {
  // Go's nil-able slice or pointer; its errors name the type it points to.
  static std::string GoType() { return Codec<T>::GoType(); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static Result<void> Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return Ok();
    }
    return Codec<T>::Encode(w, *v);
  }
  static Result<void> Decode(const Value& j, std::optional<T>& out, detail::DecodeContext& ctx) {
    if (j.IsNull()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(j, *out, ctx);
  }
};

// std::vector<T>: an array; empty is written as [] (use std::optional for a
// list that may be null). Reading null empties it.
template <typename T>
struct Codec<std::vector<T>> {
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static Result<void> Encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) {
      if (auto r = Codec<T>::Encode(w, item); !r) return r;
    }
    w.EndArray();
    return Ok();
  }
  static Result<void> Decode(const Value& j, std::vector<T>& out, detail::DecodeContext& ctx) {
    if (j.IsNull()) {
      out.clear();
      return Ok();
    }
    if (j.kind() != Value::Kind::kArray)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    out.clear();
    out.reserve(j.Items().size());
    for (const Value& item : j.Items()) {
      if (auto r = Codec<T>::Decode(item, out.emplace_back(), ctx); !r) return r;
    }
    return Ok();
  }
};

// std::map<std::string, T>: an object with keys in byte order; keys are
// matched exactly, a later equal key replaces an earlier one.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static Result<void> Encode(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      if (auto r = Codec<T>::Encode(w, item); !r) return r;
    }
    w.EndObject();
    return Ok();
  }
  static Result<void> Decode(const Value& j, std::map<std::string, T>& out,
                             detail::DecodeContext& ctx) {
    if (j.IsNull()) {
      out.clear();
      return Ok();
    }
    if (j.kind() != Value::Kind::kObject)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    for (const Member& m : j.Members()) {
      T item{};
      if (auto r = Codec<T>::Decode(m.value, item, ctx); !r) return r;
      out.insert_or_assign(m.key, std::move(item));
    }
    return Ok();
  }
};

// A byte string: standard Base64 with padding.
struct BytesCodec {
  static std::string GoType() { return "[]uint8"; }
  static bool IsEmpty(const std::optional<std::string>& v) { return !v || v->empty(); }
  static Result<void> Encode(Writer& w, const std::optional<std::string>& v) {
    if (!v) {
      w.Null();
    } else {
      w.Base64(*v);
    }
    return Ok();
  }
  static Result<void> Decode(const Value& j, std::optional<std::string>& out,
                             detail::DecodeContext& ctx) {
    if (j.IsNull()) {
      out.reset();
      return Ok();
    }
    if (j.kind() != Value::Kind::kString)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    auto bytes = detail::DecodeBase64(j.Text());
    if (!bytes) return Fail(bytes.error());
    out = std::move(*bytes);
    return Ok();
  }
};

// A value's JSON text, kept undecoded.
struct RawCodec {
  static std::string GoType() { return "json.RawMessage"; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Result<void> Encode(Writer& w, const std::string& v) {
    if (v.empty()) {
      w.Null();
      return Ok();
    }
    return w.Raw(v);
  }
  static Result<void> Decode(const Value& j, std::string& out, detail::DecodeContext&) {
    out.assign(j.Source());
    return Ok();
  }
};

// ---------------------------------------------------------------------------
// Records.

template <typename T, typename M, typename C>
struct FieldDef {
  std::string_view name;
  M T::*member;
  unsigned options = kNoOptions;
};

template <typename T, typename M>
constexpr FieldDef<T, M, Codec<M>> Field(std::string_view name, M T::*member,
                                         unsigned options = kNoOptions) {
  return {name, member, options};
}

template <typename T>
constexpr FieldDef<T, std::optional<std::string>, BytesCodec> BytesField(
    std::string_view name, std::optional<std::string> T::*member, unsigned options = kNoOptions) {
  return {name, member, options};
}

template <typename T>
constexpr FieldDef<T, std::string, RawCodec> RawField(std::string_view name, std::string T::*member,
                                                      unsigned options = kNoOptions) {
  return {name, member, options};
}

template <typename T, typename... Fields>
struct RecordDef {
  std::string_view go_type;  // "relay.RegisterResponse"
  std::tuple<Fields...> fields;

  // "RegisterResponse": how Go names the record in "Go struct field X.y".
  constexpr std::string_view StructName() const {
    auto dot = go_type.rfind('.');
    return dot == std::string_view::npos ? go_type : go_type.substr(dot + 1);
  }
};

template <typename T, typename... Fields>
constexpr RecordDef<T, Fields...> Record(std::string_view go_type, Fields... fields) {
  return {go_type, std::tuple<Fields...>(fields...)};
}

template <HasJsonFields T>
struct Codec<T> {
  static std::string GoType() { return std::string(T::JsonFields().go_type); }
  static bool IsEmpty(const T&) { return false; }  // Go never omits a struct

  static Result<void> Encode(Writer& w, const T& v) {
    constexpr auto def = T::JsonFields();
    w.BeginObject();
    Result<void> result = Ok();
    std::apply(
        [&](const auto&... f) {
          // Stops at the first field that fails.
          (void)((result = encodeField(w, v, f)) && ...);
        },
        def.fields);
    if (!result) return result;
    w.EndObject();
    return Ok();
  }

  static Result<void> Decode(const Value& j, T& out, detail::DecodeContext& ctx) {
    constexpr auto def = T::JsonFields();
    if (j.IsNull()) return Ok();
    if (j.kind() != Value::Kind::kObject)
      return Fail(detail::TypeError(ctx, detail::Describe(j), GoType()));
    std::string_view saved_struct = ctx.struct_name;
    for (const Member& m : j.Members()) {
      bool found = false;
      Result<void> result = Ok();
      auto try_field = [&](const auto& f, bool fold) {
        if (found) return;
        if (fold ? !detail::EqualFoldKey(m.key, f.name) : m.key != f.name) return;
        found = true;
        ctx.struct_name = def.StructName();
        ctx.fields.push_back(f.name);
        result = decodeField(m.value, out, f, ctx);
        ctx.fields.pop_back();
        ctx.struct_name = saved_struct;
      };
      // An exact match first, then one without regard to case, as Go does.
      std::apply([&](const auto&... f) { (try_field(f, false), ...); }, def.fields);
      std::apply([&](const auto&... f) { (try_field(f, true), ...); }, def.fields);
      if (!result) {
        return result;
      }
    }
    return Ok();
  }

 private:
  template <typename M, typename C>
  static Result<void> encodeField(Writer& w, const T& v, const FieldDef<T, M, C>& f) {
    const M& value = v.*(f.member);
    if ((f.options & kOmitEmpty) != 0 && C::IsEmpty(value)) return Ok();
    w.Key(f.name);
    return C::Encode(w, value);
  }
  template <typename M, typename C>
  static Result<void> decodeField(const Value& j, T& out, const FieldDef<T, M, C>& f,
                                  detail::DecodeContext& ctx) {
    return C::Decode(j, out.*(f.member), ctx);
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// Compact JSON of a record, Value or any type with a Codec.
template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& value) {
  Writer w(false);
  if (auto r = Codec<T>::Encode(w, value); !r) return Fail(r.error());
  return w.Take();
}

// Indented JSON (two spaces, Go's MarshalIndent layout, no final line break).
template <typename T>
[[nodiscard]] Result<std::string> MarshalIndent(const T& value) {
  Writer w(true);
  if (auto r = Codec<T>::Encode(w, value); !r) return Fail(r.error());
  return w.Take();
}

// Decodes a value already read into `out` (fields not in the JSON keep what
// they hold; decode into a fresh record).
template <typename T>
[[nodiscard]] Result<void> DecodeValue(const Value& value, T& out) {
  detail::DecodeContext ctx;
  return Codec<T>::Decode(value, out, ctx);
}

// Exactly one JSON value, as a frame body or a stored file is read.
template <typename T>
[[nodiscard]] Result<void> Unmarshal(std::string_view data, T& out) {
  auto value = Parse(data);
  if (!value) return Fail(value.error());
  return DecodeValue(*value, out);
}

// The first JSON value of `data`, the rest ignored, as HTTP replies are read.
template <typename T>
[[nodiscard]] Result<void> DecodeFirst(std::string_view data, T& out) {
  auto value = ParseFirst(data);
  if (!value) return Fail(value.error());
  return DecodeValue(*value, out);
}

}  // namespace vonra::json
