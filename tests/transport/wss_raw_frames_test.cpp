// Frames our own accept side never sends, from a hand-written TLS WebSocket
// peer (wss_raw_peer.h), and how the client answers them.
#include <gtest/gtest.h>

#include <string>

#include "transport/wss/websocket.h"
#include "wss_raw_peer.h"

namespace vonra::transport::wss {
namespace {

using testing::kOpClose;
using testing::Material;
using testing::RawPeer;
using testing::ServerFrame;

TEST(WSSRawFrames, CloseWithABadStatusIsRefusedAndItsReasonIsQuoted) {
  struct Case {
    std::string name;
    std::string payload;  // of the peer's close
    std::string error;    // the client's read error
    std::string reply;    // the status of the client's close
  };
  const std::string refused = "websocket read: bad close frame";
  const std::string protocol_error("\x03\xea", 2);
  const Case cases[] = {
      {"half a status", "\x03", refused, protocol_error},
      {"1005, which only stands for none", "\x03\xed", refused, protocol_error},
      {"999, below the range", "\x03\xe7", refused, protocol_error},
      {"2999, unassigned", "\x0b\xb7", refused, protocol_error},
      {"a reason that breaks the line", "\x03\xf3problem\nFAKE LOG LINE",
       R"(websocket closed by the peer with status 1011 ("problem\nFAKE LOG LINE"))", "\x03\xf3"},
      {"an application's status", "\x0f\xa0", "websocket closed by the peer with status 4000",
       "\x0f\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Material m;
    auto [client, peer] = RawPeer::Connect(m);
    ASSERT_TRUE(client && peer);
    ASSERT_TRUE(peer->Send(ServerFrame(kOpClose, c.payload)));
    char buf[16];
    auto r = client->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    auto reply = peer->Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, kOpClose);
    EXPECT_EQ(reply->payload, c.reply);
  }
}

}  // namespace
}  // namespace vonra::transport::wss
