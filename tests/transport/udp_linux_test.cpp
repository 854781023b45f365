// The Linux UDP socket under QUIC: what it reports about a peer that is not
// there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "support/poll.h"
#include "transport/quic/udp.h"

namespace vonra::transport::quic {
namespace {

// The system gives a connected socket's pending "port unreachable" to the
// first call that asks, a send as well as a receive. One the loop's send
// took is still reported by the next Receive, so that a dial to a closed
// port ends at once rather than at its next retransmission.
TEST(UDPSocket, RefusalTakenByASendIsReportedByTheNextReceive) {
  auto any = Resolve("127.0.0.1", "0");
  ASSERT_TRUE(any) << any.error().Message();
  auto gone = UDPSocket::Open(&*any, nullptr);
  ASSERT_TRUE(gone) << gone.error().Message();
  const Address closed = (*gone)->LocalAddress();
  gone->reset();  // nothing listens there now

  auto socket = UDPSocket::Open(nullptr, &closed);
  ASSERT_TRUE(socket) << socket.error().Message();
  const std::array<std::uint8_t, 32> payload{};
  const std::array<std::uint16_t, 1> sizes{payload.size()};
  const PacketBatch datagram{&closed, payload, sizes};
  (*socket)->Send(datagram);
  // The refusal has arrived once the socket shows something to read.
  ASSERT_TRUE(support::Eventually([&] { return (*socket)->Wait(0); }));
  (*socket)->Send(datagram);  // takes the refusal (and sends nothing)

  ASSERT_TRUE((*socket)->Wait(0));
  auto got = (*socket)->Receive();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("read udp: Connection refused"));
}

}  // namespace
}  // namespace vonra::transport::quic
