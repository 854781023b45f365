// The Linux UDP socket under QUIC: what it reports about a peer that is not
// there, and a dial that meets none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "support/poll.h"
#include "transport/quic/udp.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::quic {
namespace {

using namespace std::chrono_literals;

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

// A port where nothing listens answers with "port unreachable", as a
// firewall that rejects UDP does: the dial ends with that, not at its
// deadline nor at the handshake's own limit.
TEST(UDPSocket, DialToAClosedPortEndsAtOnce) {
  testing::QUICPki pki;
  auto listener = testing::MustListen(pki.Server());
  ASSERT_TRUE(listener);
  const std::string address = listener->Address();
  listener.reset();  // its port is closed now

  auto ctx = Context::Background().WithTimeout(60s);
  auto conn = DialQUIC(ctx, address, pki.Client(), testing::FastSettings());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Message(),
              ::testing::HasSubstr("quic dial " + address + ": read udp: Connection refused"));
  EXPECT_FALSE(ctx.Done()) << "refused at once, not at the deadline";
}

}  // namespace
}  // namespace vonra::transport::quic
