// DialTCP, the one outgoing TCP dial (the scanner's probes, the SSH bridge):
// its failures read as Go's dialer writes them, and a host's addresses are
// tried in turn.
#include "transport/tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/free_port.h"

namespace vonra::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

TEST(DialTCP, FailuresReadAsGoWritesThem) {
  const std::string port = std::to_string(support::FreePort());
  struct Case {
    std::string host;
    std::string port;
    std::string want;  // the whole message, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"127.0.0.1", port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"::1", port, "dial tcp [::1]:" + port + ": connect: connection refused"},
      {"nohost.invalid", "22", "dial tcp: lookup nohost.invalid: "},
      {"127.0.0.1", "no-such-service", "dial tcp: lookup 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    auto conn = DialTCP(c.host, c.port, 5s);
    ASSERT_FALSE(conn);
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(conn.error().Message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(conn.error().Message(), c.want);
    }
  }
}

TEST(DialTCP, TriesEachAddressOfANameUntilOneAccepts) {
  // Only 127.0.0.1 listens; "localhost" may name ::1 first, which refuses.
  auto listener = TCPListener::Listen(0);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto conn = DialTCP("localhost", std::to_string((*listener)->Port()), 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE((*conn)->Write("ping"));
  char buf[4];
  ASSERT_TRUE(ReadFull(**accepted, buf));
  EXPECT_EQ(std::string_view(buf, 4), "ping");
}

}  // namespace
}  // namespace vonra::transport
