// The JSON reader and the record decoders on arbitrary text. Beyond "no
// crash", what is read must survive writing and reading again unchanged:
//   - Parse and ParseFirst agree on input that is one value, and the value's
//     Source() is the input without its surrounding white space;
//   - a parsed value, written compactly or indented and read back, writes the
//     same compact text again;
//   - a decoded record encodes, and its encoding decodes into a record that
//     encodes to the same text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "batch/handler.h"
#include "fuzz_support.h"
#include "keystore/keystore.h"
#include "relay/messages.h"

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

void checkValue(std::string_view input) {
  auto first = json::ParseFirst(input);
  if (!first) {
    Require(!first.error().Message().empty(), "a parse error has a message");
    Require(first.error().Is(kEOF) == trimSpace(input).empty(),
            "ParseFirst reports end of input exactly for empty input");
  }
  auto value = json::Parse(input);
  if (!value) {
    Require(!value.error().Message().empty(), "a parse error has a message");
    return;
  }
  Require(first.has_value(), "ParseFirst reads what Parse reads");
  Require(value->Source() == trimSpace(input), "the value's source is the trimmed input");
  Require(first->Source() == value->Source(), "ParseFirst sees the same value");

  auto compact = json::Marshal(*value);
  Require(compact.has_value(), "a parsed value writes");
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
}

// Decodes `input` as a T (all of it, or its first value), and when that
// succeeds checks that the record's encoding is a fixed point.
template <typename T>
void checkRecord(std::string_view input, bool first_only) {
  T decoded{};
  auto r = first_only ? json::DecodeFirst(input, decoded) : json::Unmarshal(input, decoded);
  if (!r) {
    Require(!r.error().Message().empty(), "a decode error has a message");
    return;
  }
  auto text = json::Marshal(decoded);
  Require(text.has_value(), "a decoded record encodes");
  T reread{};
  auto again = json::Unmarshal(*text, reread);
  Require(again.has_value(), "an encoded record decodes");
  auto text_again = json::Marshal(reread);
  Require(text_again && *text_again == *text, "a record's encoding reads back the same");
}

}  // namespace
}  // namespace vonra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  const std::string_view input = fuzz::AsText(data, size);
  fuzz::checkValue(input);

  fuzz::checkRecord<relay::Envelope>(input, false);
  fuzz::checkRecord<relay::RegisterResponse>(input, false);
  fuzz::checkRecord<relay::HeartbeatResponse>(input, false);
  fuzz::checkRecord<batch::BatchCommandResponse>(input, false);
  fuzz::checkRecord<keystore::Bundle>(input, false);
  fuzz::checkRecord<fuzz::Everything>(input, false);
  // HTTP replies: the first value, the rest ignored.
  fuzz::checkRecord<fuzz::Everything>(input, true);

  // An envelope's payload is decoded by the handler its type names.
  relay::Envelope envelope;
  if (json::Unmarshal(input, envelope) && !envelope.Payload.empty()) {
    fuzz::checkRecord<batch::BatchCommandRequest>(envelope.Payload, false);
    fuzz::checkRecord<fuzz::Everything>(envelope.Payload, false);
  }
  return 0;
}
