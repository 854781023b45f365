// The stored form of a bundle: what earlier versions wrote must read back,
// and what we write must read in them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keystore/internal.h"
#include "keystore/keystore.h"

namespace vonra::keystore {
namespace {

using ::testing::HasSubstr;

// marshalBundle writes fields in declaration order with no spaces. Unset PEMs become null, empty
// ones become "", and relayPem is dropped when unset or empty. The device ID gets the same <, >
// and & escaping as any other string.
TEST(BundleJSON, WritesCompactBase64InFieldOrder) {
  struct Case {
    const char* name;
    Bundle bundle;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"unset vs empty, relay omitted",
       {.DeviceID = "d",
        .CertPEM = "-----BEGIN CERTIFICATE-----\n",
        .KeyPEM = "",
        .CAPEM = std::nullopt,
        .RelayPEM = std::nullopt},
       R"({"deviceId":"d","certPem":"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==","keyPem":"","caPem":null})"},
      {"empty relay omitted too",
       {.DeviceID = "",
        .CertPEM = std::nullopt,
        .KeyPEM = std::nullopt,
        .CAPEM = "",
        .RelayPEM = ""},
       R"({"deviceId":"","certPem":null,"keyPem":null,"caPem":""})"},
      {"relay present, padding kept",
       {.DeviceID = "dev<1>&", .CertPEM = "a", .KeyPEM = "ab", .CAPEM = "abc", .RelayPEM = "r"},
       R"({"deviceId":"dev\u003c1\u003e\u0026","certPem":"YQ==","keyPem":"YWI=","caPem":"YWJj","relayPem":"cg=="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = marshalBundle(c.bundle);
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_EQ(*json, c.json);
  }
}

TEST(BundleJSON, ReadsNullEmptyAndMissingAsEmpty) {
  // A null keyPem, an empty caPem and a missing relayPem all read back as empty text through Text.
  auto b = unmarshalBundle(R"({"deviceId":"d","certPem":"YQ==","keyPem":null,"caPem":""})");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->DeviceID, "d");
  EXPECT_EQ(Text(b->CertPEM), "a");
  EXPECT_EQ(Text(b->KeyPEM), "");
  EXPECT_EQ(Text(b->CAPEM), "");
  EXPECT_EQ(Text(b->RelayPEM), "");
}

// CRLF line ends and arbitrary bytes, including NUL and 0xff, survive the Base64 round trip. An
// unset CA reads back as nullopt, not as an empty string.
TEST(BundleJSON, RoundTripsPEMBytesExactly) {
  Bundle in{.DeviceID = "dev",
            .CertPEM = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n",
            .KeyPEM = std::string("\0\xff\x80", 3),
            .CAPEM = std::nullopt,
            .RelayPEM = "relay"};
  auto json = marshalBundle(in);
  ASSERT_TRUE(json);
  auto out = unmarshalBundle(*json);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->DeviceID, in.DeviceID);
  EXPECT_EQ(out->CertPEM, in.CertPEM);
  EXPECT_EQ(out->KeyPEM, in.KeyPEM);
  EXPECT_EQ(out->CAPEM, std::nullopt);
  EXPECT_EQ(out->RelayPEM, in.RelayPEM);
}

// Key matching ignores case, and unknown keys are skipped rather than rejected.
TEST(BundleJSON, ReadsKeysWithoutRegardToCase) {
  auto b = unmarshalBundle(R"({"DEVICEID":"d","CertPem":"YQ==","unknown":1})");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->DeviceID, "d");
  EXPECT_EQ(Text(b->CertPEM), "a");
}

// Each failure is matched on part of its message: empty input, truncated input, a value that is
// not Base64, and a number where the ID expects a string.
TEST(BundleJSON, RefusesDamagedFiles) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"truncated", R"({"deviceId":"d","certPem":"YQ)", "unexpected end of JSON input"},
      {"not Base64", R"({"certPem":"not base64!"})", "illegal base64 data"},
      {"wrong type", R"({"deviceId":7})", "cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = unmarshalBundle(c.json);
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error().Message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vonra::keystore
