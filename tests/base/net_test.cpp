#include "base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace vonra {
namespace {

TEST(SplitHostPort, FollowsGoRulesAndTexts) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty: the split succeeds
  };
  const Case cases[] = {
      {"relay.example.com:7443", "relay.example.com", "7443", ""},
      {"relay.example.com", "", "", "address relay.example.com: missing port in address"},
      {"[::1]:7443", "::1", "7443", ""},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {":7443", "", "7443", ""},
      {"[fe80::1%eth0]:7443", "fe80::1%eth0", "7443", ""},
      {"host:", "host", "", ""},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:7443", "", "", "address [::1:7443: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
      {"", "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto split = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(split) << split.error().Message();
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().Message(), c.error);
    }
  }
}

std::string hex(const IPBytes& ip) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : ip) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The expected bytes are what the system's inet_pton gives (IPv4 in its
// IPv6-mapped form); empty where it refuses the text.
TEST(ParseIP, ReadsLiteralsAsTheSystemParserDoes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "00000000000000000000ffff7f000001"},
      {"0.0.0.0", "00000000000000000000ffff00000000"},
      {"255.255.255.255", "00000000000000000000ffffffffffff"},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.3.4.", ""},
      {".1.2.3.4", ""},
      {"1..2.3", ""},
      {" 1.2.3.4", ""},
      {"0x7f.0.0.1", ""},
      {"", ""},
      {"localhost", ""},
      {"::1", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"1::", "00010000000000000000000000000000"},
      {"fe80::1:2", "fe800000000000000000000000010002"},
      {"2001:db8:0:0:1:0:0:1", "20010db8000000000001000000000001"},
      {"0:0:0:0:0:0:0:1", "00000000000000000000000000000001"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
      {"::FFFF:1.2.3.4", "00000000000000000000ffff01020304"},
      {"64:ff9b::1.2.3.4", "0064ff9b000000000000000001020304"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {":::", ""},
      {"1:::2", ""},
      {":1", ""},
      {"1:", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"00001::", ""},
      {"::g", ""},
      {"::1.2.3", ""},
      {"::1.2.3.4:5", ""},
      {"::ffff:01.2.3.4", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip ? hex(*ip) : "", c.want);
  }
}

TEST(IsLoopbackHost, LocalhostAndTheLoopbackRangesOnly) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"::ffff:10.0.0.1", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"[127.0.0.1]", true},
      {"[::1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

}  // namespace
}  // namespace vonra
