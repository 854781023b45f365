// The JSON reader and the record decoders on arbitrary text. Beyond "no
// crash", what is read must survive writing and reading again unchanged:
//   - Parse and ParseFirst agree on input that is one value, and the value's
//     Source() is the input without its surrounding white space;
//   - strings and keys read are valid UTF-8, numbers valid literals, and each
//     nested value's Source() reads back as that value;
//   - a parsed value, written compactly or indented and read back, writes the
//     same compact text again;
//   - a decoded record encodes, and its encoding decodes into a record that
//     encodes to the same text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json/json.h"
#include "keystore/keystore.h"
#include "wire/messages.h"

namespace vonra::fuzz {
namespace {

struct Nested {
  std::string Name;
  int Port = 0;

  static constexpr auto JsonFields() {
    return json::Record<Nested>("fuzz.Nested", json::Field("name", &Nested::Name),
                                json::Field("port", &Nested::Port));
  }
};

// Every kind of field a record may have, so that one decoder run reaches all
// the codecs.
struct Everything {
  std::string Text;
  bool Flag = false;
  int Small = 0;
  int64_t Big = 0;
  std::map<std::string, std::string> Labels;
  std::map<std::string, int64_t> Counts;
  std::map<std::string, bool> Switches;
  std::vector<Nested> Items;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Maybe;
  std::optional<std::string> Blob;  // Base64
  std::string Raw;                  // undecoded
  json::Value Any;
  Nested Inner;
  std::string Quiet;

  static constexpr auto JsonFields() {
    return json::Record<Everything>(
        "fuzz.Everything", json::Field("text", &Everything::Text),
        json::Field("flag", &Everything::Flag), json::Field("small", &Everything::Small),
        json::Field("big", &Everything::Big), json::Field("labels", &Everything::Labels),
        json::Field("counts", &Everything::Counts), json::Field("switches", &Everything::Switches),
        json::Field("items", &Everything::Items), json::Field("tags", &Everything::Tags),
        json::Field("maybe", &Everything::Maybe), json::BytesField("blob", &Everything::Blob),
        json::RawField("raw", &Everything::Raw), json::Field("any", &Everything::Any),
        json::Field("inner", &Everything::Inner),
        json::Field("quiet", &Everything::Quiet, json::kOmitEmpty));
  }
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// Strict UTF-8, written out here independently of base/text: no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A JSON number literal, by the grammar.
bool numberLiteral(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Walks a parsed tree: strings and keys are valid UTF-8, numbers are
// literals, and nodes' Source() (what a RawField keeps) is their own JSON
// text, which reads back as the same value. Each such check parses the node
// again: the nodes met first are checked, as long as they add up to no more
// than twice the input, so that deep nesting does not make a run quadratic.
void checkTree(const json::Value& root) {
  std::vector<const json::Value*> pending = {&root};
  std::size_t source_budget = 2 * root.Source().size();
  while (!pending.empty()) {
    const json::Value& v = *pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case json::Value::Kind::kString:
        Require(validUTF8(v.Text()), "a decoded string is valid UTF-8");
        break;
      case json::Value::Kind::kNumber:
        Require(numberLiteral(v.Text()), "a number keeps a valid literal");
        break;
      default:
        break;
    }
    for (const json::Member& m : v.Members()) {
      Require(validUTF8(m.key), "a decoded key is valid UTF-8");
      pending.push_back(&m.value);
    }
    for (const json::Value& item : v.Items())
      pending.push_back(&item);
    if (v.Source().size() <= source_budget) {
      source_budget -= v.Source().size();
      auto own = json::Parse(v.Source());
      Require(own.has_value(), "a value's source is JSON");
      auto own_text = json::Marshal(*own);
      auto text = json::Marshal(v);
      Require(own_text && text && *own_text == *text, "a value's source reads back as the value");
    }
  }
}

// Checks what Parse and ParseFirst make of `input`; Parse's result.
Result<json::Value> checkValue(std::string_view input) {
  auto first = json::ParseFirst(input);
  if (!first) {
    Require(!first.error().Message().empty(), "a parse error has a message");
    Require(first.error().Is(kEOF) == trimSpace(input).empty(),
            "ParseFirst reports end of input exactly for empty input");
  }
  auto value = json::Parse(input);
  if (!value) {
    Require(!value.error().Message().empty(), "a parse error has a message");
    return value;
  }
  Require(first.has_value(), "ParseFirst reads what Parse reads");
  Require(value->Source() == trimSpace(input), "the value's source is the trimmed input");
  Require(first->Source() == value->Source(), "ParseFirst sees the same value");

  checkTree(*value);

  auto compact = json::Marshal(*value);
  Require(compact.has_value(), "a parsed value writes");
  Require(validUTF8(*compact), "written JSON is valid UTF-8");
  auto first_compact = json::Marshal(*first);
  Require(first_compact && *first_compact == *compact, "ParseFirst's value writes the same");

  auto reread = json::Parse(*compact);
  Require(reread.has_value(), "written JSON parses");
  auto again = json::Marshal(*reread);
  Require(again && *again == *compact, "written JSON reads back to the same value");

  auto indented = json::MarshalIndent(*value);
  Require(indented.has_value(), "a parsed value writes indented");
  auto from_indented = json::Parse(*indented);
  Require(from_indented.has_value(), "indented JSON parses");
  auto compact_again = json::Marshal(*from_indented);
  Require(compact_again && *compact_again == *compact, "indented JSON reads back the same");
  return value;
}

// Checks that a decoded record's encoding is a fixed point: it decodes into
// a record that encodes to the same text.
template <typename T>
void checkEncoding(const T& decoded) {
  auto text = json::Marshal(decoded);
  Require(text.has_value(), "a decoded record encodes");
  T reread{};
  auto again = json::Unmarshal(*text, reread);
  Require(again.has_value(), "an encoded record decodes");
  auto text_again = json::Marshal(reread);
  Require(text_again && *text_again == *text, "a record's encoding reads back the same");
}

// Decodes an already parsed value as a T (what Unmarshal does after its
// Parse, which need not be repeated for every record).
template <typename T>
void checkRecord(const json::Value& value) {
  T decoded{};
  if (auto r = json::DecodeValue(value, decoded); !r) {
    Require(!r.error().Message().empty(), "a decode error has a message");
    return;
  }
  checkEncoding(decoded);
}

}  // namespace
}  // namespace vonra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  const std::string_view input = fuzz::AsText(data, size);
  auto value = fuzz::checkValue(input);

  // The entry points as the agent calls them: a frame's envelope, an HTTP
  // reply's first value.
  wire::Envelope envelope;
  auto unmarshalled = json::Unmarshal(input, envelope);
  fuzz::Require(!unmarshalled || value.has_value(), "Unmarshal parses as Parse does");
  if (unmarshalled) fuzz::checkEncoding(envelope);
  fuzz::Everything reply;
  if (json::DecodeFirst(input, reply)) fuzz::checkEncoding(reply);

  if (value) {
    fuzz::checkRecord<wire::RegisterResponse>(*value);
    fuzz::checkRecord<wire::HeartbeatResponse>(*value);
    fuzz::checkRecord<wire::BatchCommandResponse>(*value);
    fuzz::checkRecord<keystore::Bundle>(*value);
    fuzz::checkRecord<fuzz::Everything>(*value);
  }

  // An envelope's payload is decoded by the handler its type names.
  if (unmarshalled && !envelope.Payload.empty()) {
    auto payload = json::Parse(envelope.Payload);
    fuzz::Require(payload.has_value(), "an envelope's payload is JSON");
    fuzz::checkRecord<wire::BatchCommandRequest>(*payload);
    fuzz::checkRecord<fuzz::Everything>(*payload);
  }
  return 0;
}
