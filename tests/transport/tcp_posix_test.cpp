// An address that never answers ends DialTCP at its deadline. Linux drops
// connection attempts to a listener whose queue is full, as a network that
// swallows packets would (Windows refuses them instead).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "transport/tcp.h"

namespace vonra::transport {
namespace {

using namespace std::chrono_literals;

TEST(DialTCP, AnAddressThatNeverAnswersEndsAtTheDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  std::vector<std::shared_ptr<SocketStream>> queued;
  Result<std::shared_ptr<SocketStream>> conn;
  for (int i = 0; i < 8; ++i) {
    conn = DialTCP("127.0.0.1", port, 300ms);
    if (!conn) break;
    queued.push_back(*conn);
  }
  ::close(fd);
  ASSERT_FALSE(conn) << "the queue never filled";
  EXPECT_EQ(conn.error().Message(), "dial tcp 127.0.0.1:" + port + ": i/o timeout");
}

}  // namespace
}  // namespace vonra::transport
