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

}  // namespace
}  // namespace vonra
