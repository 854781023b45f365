#include "base/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace vonra {
namespace {

TEST(NoProxyMatches, FollowsCurlsRules) {
  struct Case {
    std::string list;
    std::string host;
    std::string port;
    bool direct;
  };
  const Case cases[] = {
      {"", "relay.example.com", "7444", false},
      {"*", "relay.example.com", "7444", true},
      {" * ", "10.1.2.3", "7444", true},
      {"example.com,*", "relay.other.org", "7444", false},  // "*" only alone
      {"example.com", "example.com", "7444", true},
      {"example.com", "relay.example.com", "7444", true},
      {"example.com", "notexample.com", "7444", false},
      {"example.com", "example.com.org", "7444", false},
      {"ample.com", "www.example.com", "7444", false},
      {".example.com", "example.com", "7444", true},
      {".example.com", "relay.example.com", "7444", true},
      {"example.com.", "relay.example.com", "7444", true},
      {"example.com", "relay.example.com.", "7444", true},
      {"EXAMPLE.Com", "Relay.example.COM", "7444", true},
      {"other.org, example.com", "relay.example.com", "7444", true},
      {"other.org example.com", "relay.example.com", "7444", true},
      {",,other.org,,", "relay.example.com", "7444", false},
      {"example.com:7444", "relay.example.com", "7444", true},
      {"example.com:443", "relay.example.com", "7444", false},
      {"127.0.0.1", "127.0.0.1", "7444", true},
      {"127.0.0.1", "127.0.0.2", "7444", false},
      {"127.0.0.0/8", "127.200.0.9", "7444", true},
      {"10.0.0.0/8", "11.0.0.1", "7444", false},
      {"192.168.0.0/16", "192.168.7.1", "7444", true},
      {"0.0.0.0/0", "8.8.8.8", "7444", true},
      {"1", "10.0.0.1", "7444", false},  // a name never matches an IP host
      {"::1", "::1", "7444", true},
      {"[::1]:7444", "::1", "7444", true},
      {"[::1]:443", "::1", "7444", false},
      {"fd00::/8", "fd12::5", "7444", true},
      {"fd00::/8", "fe80::1", "7444", false},
      {"127.0.0.1:7444", "127.0.0.1", "7444", true},
      {"localhost", "127.0.0.1", "7444", false},  // names are not resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host + ":" + c.port);
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.direct);
  }
}

TEST(ParseProxyURL, ReadsCurlsFormsWithoutRepeatingThem) {
  struct Case {
    std::string text;
    std::string redacted;  // empty: an error
    std::string user;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128", "", "", ""},
      {"proxy.corp:3128", "http://proxy.corp:3128", "", "", ""},
      {"proxy.corp", "http://proxy.corp:1080", "", "", ""},
      {"HTTP://proxy.corp:3128/", "http://proxy.corp:3128", "", "", ""},
      {" http://proxy.corp:3128 ", "http://proxy.corp:3128", "", "", ""},
      {"http://[::1]:3128", "http://[::1]:3128", "", "", ""},
      {"socks5h://proxy.corp", "socks5h://proxy.corp:1080", "", "", ""},
      {"http://alice:s%40cret%3A1@proxy.corp:3128", "http://proxy.corp:3128", "alice", "s@cret:1",
       ""},
      {"http://al%20ice@proxy.corp:3128", "http://proxy.corp:3128", "al ice", "", ""},
      {"http://alice:p@ss@proxy.corp:3128", "http://proxy.corp:3128", "alice", "p@ss", ""},
      {"http://alice:s%4@proxy.corp", "", "", "", "bad percent-escape in the credentials"},
      {"http://alice:secret@proxy.corp:99999", "", "", "", "bad port"},
      {"http://alice:secret@proxy.corp:31x8", "", "", "", "bad port"},
      {"http://alice:secret@", "", "", "", "missing host"},
      {"http://", "", "", "", "missing host"},
      {"http://::1:3128", "", "", "", "an IPv6 address needs brackets"},
      {"http://[::1:3128", "", "", "", "missing ']' in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseProxyURL(c.text);
    if (c.redacted.empty()) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->Redacted(), c.redacted);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->has_credentials, !c.user.empty());
  }
}

TEST(ProxyFor, TakesTheVariablesInCurlsOrder) {
  struct Case {
    std::string name;
    ProxyEnv env;
    std::string scheme;
    std::string proxy;  // Redacted(); empty: direct
  };
  const Case cases[] = {
      {"nothing set", {}, "https", ""},
      {"upper case alone", {.https_proxy_upper = "http://upper:1"}, "https", "http://upper:1"},
      {"lower case first",
       {.https_proxy = "http://lower:1", .https_proxy_upper = "http://upper:1"},
       "https",
       "http://lower:1"},
      {"an empty lower case hides the upper case, then ALL_PROXY",
       {.https_proxy = "",
        .https_proxy_upper = "http://upper:1",
        .all_proxy_upper = "http://all:1"},
       "https",
       "http://all:1"},
      {"all_proxy when the scheme has none",
       {.all_proxy = "http://all:1"},
       "https",
       "http://all:1"},
      {"all_proxy before ALL_PROXY",
       {.all_proxy = "http://lower:1", .all_proxy_upper = "http://upper:1"},
       "https",
       "http://lower:1"},
      {"the scheme's variable before all_proxy",
       {.https_proxy_upper = "http://https:1", .all_proxy = "http://all:1"},
       "https",
       "http://https:1"},
      {"http_proxy is not for https", {.http_proxy = "http://plain:1"}, "https", ""},
      {"HTTP_PROXY for http", {.http_proxy_upper = "http://plain:1"}, "http", "http://plain:1"},
      {"NO_PROXY sends the host direct",
       {.https_proxy = "http://p:1", .no_proxy_upper = "example.com"},
       "https",
       ""},
      {"no_proxy before NO_PROXY",
       {.https_proxy = "http://p:1", .no_proxy = "other.org", .no_proxy_upper = "example.com"},
       "https",
       "http://p:1"},
      {"a blank value is none",
       {.https_proxy = "  ", .all_proxy = "http://all:1"},
       "https",
       "http://all:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = ProxyFor(c.env, c.scheme, "relay.example.com", "7444");
    ASSERT_TRUE(proxy) << proxy.error().Message();
    EXPECT_EQ(*proxy ? (*proxy)->Redacted() : "", c.proxy);
  }
}

TEST(ProxyFor, ABadValueNamesItsVariableNotItsText) {
  auto proxy = ProxyFor({.https_proxy_upper = "http://alice:secret@proxy:99999"}, "https",
                        "relay.example.com", "7444");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().Message(), "HTTPS_PROXY: bad port");
}

}  // namespace
}  // namespace vonra
