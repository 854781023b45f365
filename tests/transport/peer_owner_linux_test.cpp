// Who made a connection to a loopback listener, judged from the system's
// table of connections: real sockets of this process, and of a child that
// runs as another user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/other_user.h"
#include "transport/peer_owner.h"
#include "transport/tcp.h"

namespace vonra::transport {
namespace {

// A connection of our own to 127.0.0.1:`port`, over an IPv4 socket or an
// IPv6 one to the IPv4-mapped address (the kernel lists the two in
// different tables). The descriptor is ours to close.
int connectOwn(std::uint16_t port, bool ipv6_socket) {
  const int fd = ::socket(ipv6_socket ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (ipv6_socket) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What PeerOwnedByThisUser says of the accepted connection.
Result<bool> judge(SocketStream& accepted) {
  auto peer = accepted.RemoteAddr();
  if (!peer) return Fail(peer.error());
  auto local = accepted.LocalAddr();
  if (!local) return Fail(local.error());
  return PeerOwnedByThisUser(*peer, *local);
}

TEST(PeerOwner, OwnConnectionsAreOursOverEitherSocketFamily) {
  auto listener = TCPListener::Listen();
  ASSERT_TRUE(listener) << listener.error().Message();
  for (bool ipv6_socket : {false, true}) {
    SCOPED_TRACE(ipv6_socket ? "IPv6 socket, mapped address" : "IPv4 socket");
    const int fd = connectOwn((*listener)->Port(), ipv6_socket);
    if (fd < 0 && ipv6_socket) GTEST_SKIP() << "no IPv6 sockets here";
    ASSERT_GE(fd, 0);
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    auto ours = judge(**accepted);
    ::close(fd);
    ASSERT_TRUE(ours) << ours.error().Message();
    EXPECT_TRUE(*ours);
  }
}

TEST(PeerOwner, ConnectionsOfAnotherUserAreNot) {
  if (!support::OtherUserConnection::Possible())
    GTEST_SKIP() << "only root can act as another user";
  auto listener = TCPListener::Listen();
  ASSERT_TRUE(listener) << listener.error().Message();
  for (bool ipv6_socket : {false, true}) {
    SCOPED_TRACE(ipv6_socket ? "IPv6 socket, mapped address" : "IPv4 socket");
    support::OtherUserConnection stranger((*listener)->Port(), ipv6_socket);
    ASSERT_TRUE(stranger.Started());
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    auto ours = judge(**accepted);
    (*accepted)->Abort();
    ASSERT_TRUE(ours) << ours.error().Message();
    EXPECT_FALSE(*ours);
    EXPECT_EQ(stranger.Wait(), support::OtherUserConnection::kEndedWithoutData);
  }
}

TEST(PeerOwner, ConnectionTheSystemDoesNotListIsNotOurs) {
  auto listener = TCPListener::Listen();
  ASSERT_TRUE(listener) << listener.error().Message();
  const int fd = connectOwn((*listener)->Port(), false);
  ASSERT_GE(fd, 0);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  auto peer = (*accepted)->RemoteAddr();
  auto local = (*accepted)->LocalAddr();
  ASSERT_TRUE(peer && local);
  TCPAddr nowhere = *peer;
  nowhere.port = 1;  // no socket of ours has this end
  auto unknown = PeerOwnedByThisUser(nowhere, *local);
  ::close(fd);
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace vonra::transport
