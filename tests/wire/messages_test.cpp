/*
 * Checks JSON messages carried in frames, read back through an in-memory pipe from
 * transport::MakePipe. Envelope bodies are written with keys sorted bytewise and read with the
 * payload kept as raw text. Reply records such as HeartbeatResponse and RegisterResponse write
 * every field in declaration order. Decoding is tested on case differences, duplicates, unknown
 * keys, null, wrong types and trailing data, with error text compared word for word.
 */
#include "wire/messages.h"

#include <gtest/gtest.h>

#include "transport/pipe.h"

namespace vonra::wire {
namespace {

// Writes `body` as one frame and reads it back into T.
template <typename T>
Result<void> Decode(std::string_view body, T& out) {
  auto [a, b] = transport::MakePipe(2 * kMaxMessageSize);
  // A write error, such as an oversize body, is returned as is and ReadMsg never runs.
  if (auto r = WriteFrame(*a, body); !r) return r;
  return ReadMsg(*b, out);
}

TEST(Messages, EnvelopeIsWrittenWithKeysInByteOrder) {
  auto [a, b] = transport::MakePipe();
  // Keys go in unsorted; the expected body lists them bytewise, with payload before type at the
  // top level.
  auto payload = json::Value::Map({{"os", "linux"},
                                   {"deviceId", "d"},
                                   {"agentVersion", "0.3.3"},
                                   {"relayRegion", "local"},
                                   {"hostname", "h"},
                                   {"arch", "amd64"}});
  ASSERT_TRUE(WriteMsg(*a, MakeEnvelope(kTypeRegister, std::move(payload))));
  auto body = ReadFrame(*b);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"payload":{"agentVersion":"0.3.3","arch":"amd64","deviceId":"d","hostname":"h",)"
            R"("os":"linux","relayRegion":"local"},"type":"register"})");
}

TEST(Messages, EnvelopeKeepsPayloadAsRawText) {
  struct Case {
    std::string body;
    std::string type;
    std::string payload;
  };
  // A missing payload gives an empty string, null gives the text null, whitespace inside the
  // payload is kept as written, and key names match regardless of case.
  const Case cases[] = {
      {R"({"type":"http_request","payload":{"method":"GET", "path":"/api"}})", "http_request",
       R"({"method":"GET", "path":"/api"})"},
      {R"({"type":"ssh_request"})", "ssh_request", ""},
      {R"({"payload":null,"type":"x"})", "x", "null"},
      {R"({"TYPE":"batch_command","Payload":[1,2]})", "batch_command", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Envelope env;
    ASSERT_TRUE(Decode(c.body, env));
    EXPECT_EQ(env.Type, c.type);
    EXPECT_EQ(env.Payload, c.payload);
  }
}

TEST(Messages, RepliesDecodeAsPeersWriteThem) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    HeartbeatResponse want;
  };
  // Keys match regardless of case, the last duplicate wins, and unknown keys are skipped even when
  // nested. A null body leaves the defaults, while a quoted bool, an empty body or anything after
  // the value is an error.
  const Case cases[] = {
      {R"({"ok":true,"reconnectHint":"","updateAvailable":true,"forceUpgrade":false})",
       "",
       {true, "", true, false}},
      {R"({"OK":true,"RECONNECTHINT":"x"})", "", {true, "x", false, false}},
      {R"({"ok":true,"ok":false})", "", {false, "", false, false}},
      {R"({"ok":true,"extra":{"nested":[1]}})", "", {true, "", false, false}},
      {"null", "", {}},
      {R"({"ok":"true"})",
       "json: cannot unmarshal string into Go struct field HeartbeatResponse.ok of type bool",
       {}},
      {"", "unexpected end of JSON input", {}},
      {"{}x", "invalid character 'x' after top-level value", {}},
      {R"({"ok":true} {"ok":false})", "invalid character '{' after top-level value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HeartbeatResponse hb;
    auto r = Decode(c.body, hb);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(hb.OK, c.want.OK);
    EXPECT_EQ(hb.ReconnectHint, c.want.ReconnectHint);
    EXPECT_EQ(hb.UpdateAvailable, c.want.UpdateAvailable);
    EXPECT_EQ(hb.ForceUpgrade, c.want.ForceUpgrade);
  }
}

TEST(Messages, RegisterResponseIntervalMustBeAnInteger) {
  struct Case {
    std::string body;
    bool ok;
    int64_t interval;
  };
  // Null leaves 0 and negatives pass, but a fraction, exponent form, 2^63 (which exceeds int64), a
  // string or a non-object body is refused.
  const Case cases[] = {
      {R"({"sessionToken":"s","heartbeatIntervalS":60})", true, 60},
      {R"({"heartbeatIntervalS":null})", true, 0},
      {R"({"heartbeatIntervalS":-5})", true, -5},
      {R"({"heartbeatIntervalS":1.5})", false, 0},
      {R"({"heartbeatIntervalS":1e2})", false, 0},
      {R"({"heartbeatIntervalS":9223372036854775808})", false, 0},
      {R"({"heartbeatIntervalS":"60"})", false, 0},
      {"[]", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RegisterResponse reg;
    auto r = Decode(c.body, reg);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(reg.HeartbeatInterval, c.interval);
    }
  }
}

TEST(Messages, ReplyRecordsWriteEveryKeyInFieldOrder) {
  auto [a, b] = transport::MakePipe();
  ASSERT_TRUE(WriteMsg(*a, HeartbeatResponse{}));
  ASSERT_TRUE(WriteMsg(*a, RegisterResponse{"tok<1>", 30}));
  // A zero-valued reply still writes all four keys, in field order rather than sorted.
  EXPECT_EQ(*ReadFrame(*b),
            R"({"ok":false,"reconnectHint":"","updateAvailable":false,"forceUpgrade":false})");
  EXPECT_EQ(*ReadFrame(*b), R"({"sessionToken":"tok\u003c1\u003e","heartbeatIntervalS":30})");
}

TEST(Messages, OversizeMessageIsRefusedBeforeWriting) {
  auto [a, b] = transport::MakePipe();
  auto big = MakeEnvelope(kTypeServiceReport, std::string(kMaxMessageSize, 'x'));
  auto r = WriteMsg(*a, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "message too large");
  // Closing after the refusal makes the reader see kEOF, showing that no partial frame reached the
  // pipe.
  ASSERT_TRUE(a->Close());
  auto next = ReadFrame(*b);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(kEOF));
}

}  // namespace
}  // namespace vonra::wire
