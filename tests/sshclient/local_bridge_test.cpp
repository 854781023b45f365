// The tunnel's loopback end: real sockets on 127.0.0.1, a socket pair standing
// in for the relay stream, and a child process of another user that connects
// first.
#include "sshclient/local_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/console.h"
#include "support/other_user.h"
#include "support/output_capture.h"
#include "support/poll.h"
#include "transport/tcp.h"

namespace vonra::sshclient {
namespace {

using ::testing::HasSubstr;

Result<std::string> readExactly(transport::Stream& s, std::size_t n) {
  std::string out(n, '\0');
  if (auto r = transport::ReadFull(s, out); !r) return Fail(r.error());
  return out;
}

// Another local user connects first; the tunnel must not be theirs. They
// are turned away at once, and our own connection after them is served.
TEST(LocalBridge, ServesOnlyAConnectionOfOurOwnUser) {
  if (!support::OtherUserConnection::Possible())
    GTEST_SKIP() << "only root can act as another user";
  auto listening = transport::TCPListener::Listen();
  ASSERT_TRUE(listening) << listening.error().Message();
  std::shared_ptr<transport::TCPListener> listener = std::move(*listening);
  auto pair = transport::SocketPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [relay, tunnel] = *pair;
  // The remote SSH server speaks first.
  const std::string banner = "SSH-2.0-OpenSSH_9.2\r\n";
  ASSERT_TRUE(relay->Write(banner));

  support::ConsoleErrorCapture err;
  ASSERT_TRUE(startLocalBridge(listener, tunnel));

  for (bool ipv6_socket : {false, true}) {
    SCOPED_TRACE(ipv6_socket ? "IPv6 socket, mapped address" : "IPv4 socket");
    support::OtherUserConnection stranger(listener->Port(), ipv6_socket);
    ASSERT_TRUE(stranger.Started());
    EXPECT_EQ(stranger.Wait(), support::OtherUserConnection::kEndedWithoutData)
        << "another user's connection was served";
  }
  EXPECT_EQ(err.Text(),
            "vonra ssh: refused a connection to the tunnel's local port from another user\n"
            "vonra ssh: refused a connection to the tunnel's local port from another user\n");

  auto own =
      transport::DialTCP("127.0.0.1", std::to_string(listener->Port()), std::chrono::seconds(5));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(readExactly(**own, banner.size()).value_or("<error>"), banner);
  ASSERT_TRUE((*own)->Write("SSH-2.0-client\r\n"));
  EXPECT_EQ(readExactly(*relay, 16).value_or("<error>"), "SSH-2.0-client\r\n");
  ASSERT_TRUE((*own)->Close());

  // Once the one connection has ended, the port is closed: the bridge
  // closes the listener as it ends.
  EXPECT_TRUE(support::Eventually([&] {
    return !transport::DialTCP("127.0.0.1", std::to_string(listener->Port()),
                               std::chrono::seconds(5));
  })) << "the listener still accepts after the session's connection";
}

}  // namespace
}  // namespace vonra::sshclient
