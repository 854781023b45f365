/*
 * Checks the encoder in json.h against exact output strings: string escaping, map key order,
 * Base64 byte fields, raw fields, indented layout, lists and numbers. The four small record types
 * list their fields through JsonFields, and Marshal writes those fields in the order listed, under
 * the given key names. Each test marshals a record or a Value and compares the whole string, so a
 * change to spacing, escape form or order fails the test. Inputs that cannot be encoded are
 * checked by the exact text of their error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace vonra::json {
namespace {

// Each optional PEM goes through BytesField, which the tests below show writes Base64 when set and
// null when unset; kOmitEmpty on the relay field drops the key when its value is empty.
struct Bundle {
  std::string DeviceID;
  std::optional<std::string> CertPEM;
  std::optional<std::string> KeyPEM;
  std::optional<std::string> CAPEM;
  std::optional<std::string> RelayPEM;
  static constexpr auto JsonFields() {
    return Record<Bundle>(
        "keystore.Bundle", Field("deviceId", &Bundle::DeviceID),
        BytesField("certPem", &Bundle::CertPEM), BytesField("keyPem", &Bundle::KeyPEM),
        BytesField("caPem", &Bundle::CAPEM), BytesField("relayPem", &Bundle::RelayPEM, kOmitEmpty));
  }
};

// Payload holds JSON text through RawField, so it is written into the output unquoted, after
// compaction, instead of as a quoted string.
struct Envelope {
  std::string Type;
  std::string Payload;
  static constexpr auto JsonFields() {
    return Record<Envelope>("relay.Envelope", Field("type", &Envelope::Type),
                            RawField("payload", &Envelope::Payload));
  }
};

struct Service {
  std::string Name;
  int Port = 0;
  static constexpr auto JsonFields() {
    return Record<Service>("relay.Service", Field("name", &Service::Name),
                           Field("port", &Service::Port));
  }
};

// Services is optional so that an unset list writes null and a set but empty list writes [].
// Headers is a map, so its keys come out sorted, and kOmitEmpty drops it while it has no entries.
struct Report {
  std::optional<std::vector<Service>> Services;
  std::map<std::string, std::vector<std::string>> Headers;
  static constexpr auto JsonFields() {
    return Record<Report>("relay.Report", Field("services", &Report::Services),
                          Field("headers", &Report::Headers, kOmitEmpty));
  }
};

TEST(JsonEncode, EscapesStringsAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"gx10", R"("gx10")"},
      {"dev<1>&", R"("dev\u003c1\u003e\u0026")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"bad\xffx", R"("bad\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"cut\xe6\x97", R"("cut\ufffd\ufffd")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é ü 日本 😀 \ufffd", "\"é ü 日本 😀 \ufffd\""},
      {"my \"box\" \\", R"("my \"box\" \\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = Marshal(c.in);
    // ASSERT rather than EXPECT, so *out is never read from an error result; it ends the whole
    // test, not just this row.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

// Value::Map takes pairs in any order, but the output sorts keys by raw bytes, so the six nested
// keys come out alphabetically and payload comes before type.
TEST(JsonEncode, MapsComeOutInByteOrderAndLastKeyWins) {
  Value payload = Value::Map({{"relayRegion", "local"},
                              {"os", "windows"},
                              {"hostname", "h"},
                              {"deviceId", "d"},
                              {"arch", "amd64"},
                              {"agentVersion", "0.3.3"}});
  Value envelope = Value::Map({{"type", "register"}, {"payload", payload}});
  EXPECT_EQ(*Marshal(envelope),
            R"({"payload":{"agentVersion":"0.3.3","arch":"amd64","deviceId":"d","hostname":"h",)"
            R"("os":"windows","relayRegion":"local"},"type":"register"})");

  // Byte order: upper case before lower case, and a non-ASCII key last.
  Value mixed = Value::Map({{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"b", 4}, {"<", true}});
  EXPECT_EQ(*Marshal(mixed), R"({"\u003c":true,"B":3,"b":4,"é":1})");
}

// A set certPem writes Base64, a keyPem set to the empty string writes "" rather than null, an
// unset caPem writes null, and an empty relayPem is dropped under kOmitEmpty.
TEST(JsonEncode, ByteStringsAreBase64WithNullEmptyAndOmitted) {
  Bundle b;
  b.DeviceID = "d";
  b.CertPEM = "-----BEGIN CERTIFICATE-----\n";
  b.KeyPEM = "";
  b.RelayPEM = "";  // empty: left out
  EXPECT_EQ(*Marshal(b),
            R"({"deviceId":"d","certPem":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==","keyPem":"",)"
            R"("caPem":null})");

  // Once non-empty, relayPem appears after caPem, in declaration order. "a" needs two padding
  // characters and "ab" needs one, so both padded forms are checked.
  b.RelayPEM = "ab";
  b.CAPEM = "a";
  EXPECT_EQ(*Marshal(b),
            R"({"deviceId":"d","certPem":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==","keyPem":"",)"
            R"("caPem":"YQ==","relayPem":"YWI="})");
}

TEST(JsonEncode, RawValuesAreCompactedWithHtmlEscapingAndCheckedForValidity) {
  Envelope e{"http_request", "{ \"b\" : [1, 2.5e3, true],\n \"a\":\"<\\u0041 \\/ \u2028>\" }"};
  EXPECT_EQ(
      *Marshal(e),
      R"({"type":"http_request","payload":{"b":[1,2.5e3,true],"a":"\u003c\u0041 \/ \u2028\u003e"}})");

  // An empty raw field is written as null instead of failing validation.
  Envelope empty{"heartbeat", ""};
  EXPECT_EQ(*Marshal(empty), R"({"type":"heartbeat","payload":null})");

  // Text after the top-level value makes the raw field invalid, and the whole Marshal call fails
  // rather than returning partial output.
  Envelope broken{"x", "{\"a\":1}x"};
  auto out = Marshal(broken);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' after "
            "top-level value");

  // Raw values inside a Value::Map get the same compaction, so " [ ] " becomes [].
  Value map = Value::Map({{"payload", Value::Raw(" [ ] ")}, {"type", "t"}});
  EXPECT_EQ(*Marshal(map), R"({"payload":[],"type":"t"})");
}

// The layout uses a two-space indent, a space after each colon and no trailing newline. Empty
// arrays and objects stay on one line, and a raw value is re-laid out at the same depth as its
// neighbours.
TEST(JsonEncode, IndentedLayoutMatchesMarshalIndent) {
  Value v = Value::Object({{"a", Value::Array({})},
                           {"b", Value::Object({})},
                           {"c", Value::Array({1, "x"})},
                           {"d", Value::Object({{"e", nullptr}})},
                           {"r", Value::Raw(R"({"k":[1,{}]})")}});
  EXPECT_EQ(*MarshalIndent(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  },\n"
            "  \"r\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

// A default Report has no Services and writes null; emplace makes an empty list, which writes [].
// Empty Headers are left out in both cases. Header keys sort by bytes, so Content-Type comes
// before X-B whatever the insertion order.
TEST(JsonEncode, ListsNullVersusEmptyAndNestedRecords) {
  Report r;
  EXPECT_EQ(*Marshal(r), R"({"services":null})");
  r.Services.emplace();
  EXPECT_EQ(*Marshal(r), R"({"services":[]})");
  r.Services->push_back({"ollama", 11434});
  r.Services->push_back({"jupyter", 8888});
  r.Headers["X-B"] = {"2"};
  r.Headers["Content-Type"] = {"a", "b"};
  EXPECT_EQ(*Marshal(r),
            R"({"services":[{"name":"ollama","port":11434},{"name":"jupyter","port":8888}],)"
            R"("headers":{"Content-Type":["a","b"],"X-B":["2"]}})");
}

// The cases fix where doubles switch to exponent form: 0.000001 stays decimal but 1e-7 becomes
// 1e-7, and 1e20 prints all 21 digits but 1e21 becomes 1e+21. Negative zero keeps its sign.
TEST(JsonEncode, NumbersAsGoWritesThem) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {100, "100"},
      {-0.0, "-0"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {123456789, "123456789"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(*Marshal(Value(c.in)), c.want);
  }
  // 64-bit integers are written exactly at the signed minimum and the unsigned maximum, values
  // that a double cannot hold exactly.
  EXPECT_EQ(*Marshal(Value::Map({{"n", int64_t{-9223372036854775807LL - 1}},
                                 {"u", uint64_t{18446744073709551615ULL}}})),
            R"({"n":-9223372036854775808,"u":18446744073709551615})");

  // NaN and the infinities have no JSON form, so Marshal returns an error naming the value.
  auto nan = Marshal(Value(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  auto inf = Marshal(Value(-std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: -Inf");
  // Value::Number carries literal text, which is checked as a number before it is written.
  auto bad = Marshal(Value::Number("12abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(json: invalid number literal "12abc")");
}

}  // namespace
}  // namespace vonra::json
