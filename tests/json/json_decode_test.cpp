/*
 * Checks that Unmarshal, DecodeFirst and Parse accept and reject JSON as Go's encoding/json does,
 * down to the exact error text. Each record type describes itself through a static JsonFields():
 * Record gives the Go-style type name shown in errors, and each Field, RawField or BytesField ties
 * a key to a member. The cases cover type mismatches, exact integer ranges, case-insensitive keys
 * where the last match wins, trailing data, escapes and invalid UTF-8, raw text, base64 bytes,
 * optional lists, maps, nested records and the nesting limit.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace vonra::json {
namespace {

// Error messages use the name "main.HB" for a top-level mismatch and "HB" followed by the key for
// a field, for example "HB.ok".
struct HB {
  bool OK = false;
  std::string ReconnectHint;
  bool UpdateAvailable = false;
  bool ForceUpgrade = false;
  static constexpr auto JsonFields() {
    return Record<HB>("main.HB", Field("ok", &HB::OK), Field("reconnectHint", &HB::ReconnectHint),
                      Field("updateAvailable", &HB::UpdateAvailable),
                      Field("forceUpgrade", &HB::ForceUpgrade));
  }
};

struct RegisterResponse {
  std::string SessionToken;
  int64_t HeartbeatInterval = 0;
  static constexpr auto JsonFields() {
    return Record<RegisterResponse>(
        "relay.RegisterResponse", Field("sessionToken", &RegisterResponse::SessionToken),
        Field("heartbeatIntervalS", &RegisterResponse::HeartbeatInterval));
  }
};

struct Envelope {
  std::string Type;
  std::string Payload;
  static constexpr auto JsonFields() {
    // RawField stores the value's source text unparsed instead of decoding it.
    return Record<Envelope>("relay.Envelope", Field("type", &Envelope::Type),
                            RawField("payload", &Envelope::Payload));
  }
};

struct Bundle {
  std::string DeviceID;
  std::optional<std::string> CertPEM;
  std::optional<std::string> KeyPEM;
  // BytesField decodes a base64 string into an optional: JSON null gives nullopt, while "" gives
  // an empty string.
  static constexpr auto JsonFields() {
    return Record<Bundle>("keystore.Bundle", Field("deviceId", &Bundle::DeviceID),
                          BytesField("certPem", &Bundle::CertPEM),
                          BytesField("keyPem", &Bundle::KeyPEM));
  }
};

struct Service {
  std::string Name;
  int Port = 0;
  bool operator==(const Service&) const = default;
  static constexpr auto JsonFields() {
    return Record<Service>("relay.Service", Field("name", &Service::Name),
                           Field("port", &Service::Port));
  }
};

struct Request {
  // The optional keeps a JSON null apart from an empty list, and also apart from a key that is
  // absent.
  std::optional<std::vector<Service>> Services;
  std::map<std::string, std::vector<std::string>> Headers;
  Service Primary;
  static constexpr auto JsonFields() {
    return Record<Request>("relay.Request", Field("services", &Request::Services),
                           Field("headers", &Request::Headers),
                           Field("primary", &Request::Primary));
  }
};

// Decodes `body` with `decode` and returns the error text, or "" on success.
template <typename T, typename F>
std::string errorOf(F decode, std::string_view body, T& out) {
  // A decode result that converts to true means success; otherwise its error's message is
  // returned.
  auto r = decode(body, out);
  return r ? "" : r.error().Message();
}

TEST(JsonDecode, HeartbeatReplyTypesAndKeys) {
  struct Case {
    std::string body;
    std::string error;
    HB want;
  };
  // In these cases a repeated key keeps its last value, null leaves a field as it was, and unknown
  // keys are skipped together with everything nested inside them. A top-level null leaves every
  // default in place.
  const Case cases[] = {
      {R"({"ok":true,"reconnectHint":"x","updateAvailable":true,"forceUpgrade":true})",
       "",
       {true, "x", true, true}},
      {R"({"ok":"true"})",
       "json: cannot unmarshal string into Go struct field HB.ok of type bool",
       {}},
      {R"({"ok":1})", "json: cannot unmarshal number into Go struct field HB.ok of type bool", {}},
      {R"({"reconnectHint":false})",
       "json: cannot unmarshal bool into Go struct field HB.reconnectHint of type string",
       {}},
      {R"({"reconnectHint":{"a":1}})",
       "json: cannot unmarshal object into Go struct field HB.reconnectHint of type string",
       {}},
      {R"({"OK":true,"RECONNECTHINT":"x"})", "", {true, "x", false, false}},
      {R"({"ok":true,"ok":false})", "", {false, "", false, false}},
      {R"({"ok":true,"ok":null,"extra":[1,{"ok":false}]})", "", {true, "", false, false}},
      {"null", "", {}},
      {"[]", "json: cannot unmarshal array into Go value of type main.HB", {}},
      {"\"ok\"", "json: cannot unmarshal string into Go value of type main.HB", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HB got;
    EXPECT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, c.body, got), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.OK, c.want.OK);
      EXPECT_EQ(got.ReconnectHint, c.want.ReconnectHint);
      EXPECT_EQ(got.UpdateAvailable, c.want.UpdateAvailable);
      EXPECT_EQ(got.ForceUpgrade, c.want.ForceUpgrade);
    }
  }
}

TEST(JsonDecode, IntegersAreJudgedExactly) {
  struct Case {
    std::string body;
    std::string error;
    int64_t want;
  };
  const std::string prefix = "json: cannot unmarshal ";
  const std::string field =
      " into Go struct field RegisterResponse.heartbeatIntervalS of type int64";
  // An integer is judged by its text: 1.0 and 1e2 are refused even though their value is whole,
  // and -0 is taken as 0. 9223372036854775808 is one more than INT64_MAX, so it is refused. Only
  // number errors quote the value.
  const Case cases[] = {
      {R"({"heartbeatIntervalS":60})", "", 60},
      {R"({"heartbeatIntervalS":-0})", "", 0},
      {R"({"heartbeatIntervalS":-9223372036854775808})", "", INT64_MIN},
      {R"({"heartbeatIntervalS":9223372036854775807})", "", INT64_MAX},
      {R"({"heartbeatIntervalS":null})", "", 0},
      {R"({"heartbeatIntervalS":1.5})", prefix + "number 1.5" + field, 0},
      {R"({"heartbeatIntervalS":1e2})", prefix + "number 1e2" + field, 0},
      {R"({"heartbeatIntervalS":1.0})", prefix + "number 1.0" + field, 0},
      {R"({"heartbeatIntervalS":9223372036854775808})",
       prefix + "number 9223372036854775808" + field, 0},
      {R"({"heartbeatIntervalS":"60"})", prefix + "string" + field, 0},
      {R"({"heartbeatIntervalS":[60]})", prefix + "array" + field, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RegisterResponse got;
    EXPECT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, c.body, got), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.HeartbeatInterval, c.want);
    }
  }

  // A C++ int field keeps its own range and Go's name for it.
  Service s;
  // 4294967296 is 2^32, which is beyond int's range.
  EXPECT_EQ(
      errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, R"({"port":4294967296})", s),
      "json: cannot unmarshal number 4294967296 into Go struct field Service.port of type int");
}

TEST(JsonDecode, KeysMatchWithoutCaseAndTheLastMatchWins) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Whatever the case of each key, the last one that matches wins. Near misses such as device_id
  // or deviceIdx match nothing.
  const Case cases[] = {
      {R"({"DeviceId":"a","deviceid":"b"})", "b"},
      {R"({"deviceid":"b","deviceId":"a"})", "a"},
      {R"({"deviceId":"a","DEVICEID":"b"})", "b"},
      {R"({"deviceId":"a","deviceid":"b","deviceId":"c","DEVICEid":"d"})", "d"},
      {R"({"deviceid":"b","deviceId":"a","deviceId":"c"})", "c"},
      {R"({"deviceId":"a","device_id":"x","deviceIdx":"y"})", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Bundle got;
    ASSERT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, c.body, got), "");
    EXPECT_EQ(got.DeviceID, c.want);
  }

  // Unicode folds the Kelvin sign onto k and the long s onto s; Go matches them.
  RegisterResponse r;
  ASSERT_TRUE(
      Unmarshal("{\"\xc5\xbf"
                "essionTo\xe2\x84\xaa"
                "en\":\"t\"}",
                r));  // ſessionToKen
  EXPECT_EQ(r.SessionToken, "t");
  HB hb;
  ASSERT_TRUE(Unmarshal("{\"o\xe2\x84\xaa\":true}", hb));  // oK
  EXPECT_TRUE(hb.OK);
}

TEST(JsonDecode, ExactlyOneValue) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Unmarshal needs exactly one value, followed by nothing but whitespace. "01" fails at the '1'
  // because a leading zero ends the number; a literal or input that is cut short reports an
  // unexpected end instead.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"sessionToken":"a")", "unexpected end of JSON input"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"{} ", ""},
      {" \t\r\n{}\n", ""},
      {R"({"sessionToken":"a"} {"b":1})", "invalid character '{' after top-level value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {R"("a\qb")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"'x'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RegisterResponse got;
    EXPECT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, c.body, got), c.error);
  }
}

// Unlike Unmarshal, DecodeFirst stops after the first value and ignores whatever follows. Empty or
// blank input gives "EOF", and input cut short gives "unexpected EOF". A failed decode leaves the
// field empty.
TEST(JsonDecode, FirstValueOnlyForHttpReplies) {
  struct Reply {
    std::string LatestVersion;
    static constexpr auto JsonFields() {
      return Record<Reply>("main.Reply", Field("latestVersion", &Reply::LatestVersion));
    }
  };
  struct Case {
    std::string body;
    std::string error;
    std::string want;
  };
  const Case cases[] = {
      {R"({"latestVersion":"1"} trailing)", "", "1"},
      {R"({"latestVersion":"1"}{"latestVersion":"2"})", "", "1"},
      {R"({"latestVersion":1})",
       "json: cannot unmarshal number into Go struct field Reply.latestVersion of type string", ""},
      {"<html>", "invalid character '<' looking for beginning of value", ""},
      {"", "EOF", ""},
      {" \n ", "EOF", ""},
      {R"({"latestVersion":"1")", "unexpected EOF", ""},
      {"nul", "unexpected EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply got;
    EXPECT_EQ(errorOf([](auto b, auto& o) { return DecodeFirst(b, o); }, c.body, got), c.error);
    EXPECT_EQ(got.LatestVersion, c.want);
  }
  Reply r;
  // The errors also carry kinds, so callers can test for kEOF or kUnexpectedEOF without comparing
  // their text.
  EXPECT_TRUE(DecodeFirst("", r).error().Is(kEOF));
  EXPECT_TRUE(DecodeFirst("[", r).error().Is(kUnexpectedEOF));
}

TEST(JsonDecode, StringsUnescapeAndRepairAsGoDoes) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u65e5")", "A\xc3\xa9\xe6\x97\xa5"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},          // a lone high surrogate
      {R"("\ude00\ud83d\u0041")",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"\"bad\xff\xc3\"", "bad\xef\xbf\xbd\xef\xbf\xbd"},  // invalid bytes, each once
      {"\"\x7f \xe2\x80\xa8\"", "\x7f \xe2\x80\xa8"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got;
    ASSERT_TRUE(Unmarshal(c.body, got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonDecode, RawPayloadKeepsExactText) {
  struct Case {
    std::string body;
    std::string type, payload;
  };
  // The payload keeps its spacing, its escapes and its number spelling. A missing payload stays
  // empty, and null is kept as the text "null". With differently cased duplicates, the last one
  // wins, here the 7.
  const Case cases[] = {
      {R"({"type":"http_request","payload":{ "path" : "/a\u0041", "n": 1.50 }})", "http_request",
       R"({ "path" : "/a\u0041", "n": 1.50 })"},
      {R"({"payload":[1, 2] ,"type":"x"})", "x", "[1, 2]"},
      {R"({"type":"ssh_request"})", "ssh_request", ""},
      {R"({"type":"t","payload":null})", "t", "null"},
      {R"({"type":"t","payload":"s","PAYLOAD":7})", "t", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Envelope got;
    ASSERT_TRUE(Unmarshal(c.body, got));
    EXPECT_EQ(got.Type, c.type);
    EXPECT_EQ(got.Payload, c.payload);
  }
}

TEST(JsonDecode, ByteStringsDecodeBase64AndKeepNullApartFromEmpty) {
  Bundle b;
  // The newline inside the base64 is skipped, and the keyPem "" decodes to a present, empty string
  // rather than nullopt.
  ASSERT_TRUE(Unmarshal(R"({"deviceId":"d","certPem":"LS0t\nLS0=","keyPem":""})", b));
  EXPECT_EQ(b.CertPEM, std::optional<std::string>("-----"));
  EXPECT_EQ(b.KeyPEM, std::optional<std::string>(""));

  Bundle n;
  n.CertPEM = "old";
  // An explicit null resets a value that was already set; a key that is absent leaves its member
  // as it was.
  ASSERT_TRUE(Unmarshal(R"({"certPem":null})", n));
  EXPECT_EQ(n.CertPEM, std::nullopt);
  EXPECT_EQ(n.KeyPEM, std::nullopt);  // missing

  struct Case {
    std::string value;
    std::string error;
  };
  // Base64 errors give the offset of the bad input byte. A JSON type mismatch names the Go type
  // []uint8.
  const Case bad[] = {
      {R"("abc")", "illegal base64 data at input byte 0"},
      {R"("YQ=")", "illegal base64 data at input byte 3"},
      {R"("YQ==YQ==")", "illegal base64 data at input byte 4"},
      {R"("Y!==")", "illegal base64 data at input byte 1"},
      {R"("=AAA")", "illegal base64 data at input byte 0"},
      {"5", "json: cannot unmarshal number into Go struct field Bundle.certPem of type []uint8"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.value);
    Bundle got;
    EXPECT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); },
                      R"({"certPem":)" + c.value + "}", got),
              c.error);
  }
}

TEST(JsonDecode, ListsMapsAndNestedRecords) {
  Request r;
  // A record's keys fold case, so NAME fills Name, and the missing port stays 0. Map keys are kept
  // exactly, so "X-A" and "x-a" are separate entries, and the repeated "X-A" keeps its last value.
  ASSERT_TRUE(Unmarshal(R"({"services":[{"name":"ollama","port":11434},{"NAME":"jupyter"}],
                            "headers":{"X-A":["1","2"],"x-a":["3"],"X-A":["4"]},
                            "primary":{"name":"p","port":1}})",
                        r));
  ASSERT_TRUE(r.Services.has_value());
  ASSERT_EQ(r.Services->size(), 2u);
  EXPECT_EQ((*r.Services)[0].Name, "ollama");
  EXPECT_EQ((*r.Services)[0].Port, 11434);
  EXPECT_EQ((*r.Services)[1].Name, "jupyter");
  EXPECT_EQ((*r.Services)[1].Port, 0);
  EXPECT_EQ(r.Headers,
            (std::map<std::string, std::vector<std::string>>{{"X-A", {"4"}}, {"x-a", {"3"}}}));
  EXPECT_EQ(r.Primary.Name, "p");

  Request empty;
  ASSERT_TRUE(Unmarshal(R"({"services":[]})", empty));
  EXPECT_EQ(empty.Services, std::optional<std::vector<Service>>(std::vector<Service>{}));
  ASSERT_TRUE(Unmarshal(R"({"services":null})", empty));
  EXPECT_EQ(empty.Services, std::nullopt);

  struct Case {
    std::string body;
    std::string error;
  };
  const Case bad[] = {
      {R"({"services":[{"name":1}]})",
       "json: cannot unmarshal number into Go struct field Service.services.name of type string"},
      {R"({"services":{}})",
       "json: cannot unmarshal object into Go struct field Request.services of type "
       "[]relay.Service"},
      {R"({"headers":{"a":"b"}})",
       "json: cannot unmarshal string into Go struct field Request.headers of type []string"},
      {R"({"primary":[]})",
       "json: cannot unmarshal array into Go struct field Request.primary of type relay.Service"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.body);
    Request got;
    EXPECT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, c.body, got), c.error);
  }
}

TEST(JsonDecode, NestingIsLimitedWithoutExhaustingTheStack) {
  // Exactly kMaxDepth levels are accepted, and one level more fails.
  const int limit = kMaxDepth;
  std::string deepest = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(Parse(deepest));

  std::string too_deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto r = Parse(too_deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");

  // A hostile frame nested as deep as its size allows, under an unknown key.
  std::string hostile = R"({"sessionToken":"t","x":)" + std::string(1 << 20, '[');
  RegisterResponse rr;
  EXPECT_EQ(errorOf([](auto b, auto& o) { return Unmarshal(b, o); }, hostile, rr),
            "invalid character '[' exceeded max depth");

  // Deep objects read and released one level at a time.
  std::string objects;
  for (int i = 0; i < limit; ++i)
    objects += R"({"a":)";
  objects += "1" + std::string(limit, '}');
  auto v = Parse(objects);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Source().size(), objects.size());
}

}  // namespace
}  // namespace vonra::json
