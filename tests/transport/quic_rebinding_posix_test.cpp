// A NAT between the agent and the relay that gives the agent's packets a new
// source port in the middle of a connection: the relay validates the new
// path and moves to it, and the connection, its streams and its close carry
// on there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/net_lab.h"
#include "support/poll.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

using ::testing::HasSubstr;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return s;
}

// The relay's and the agent's own settings: a rebinding that finds the
// agent with nothing in flight (waiting for flow-control credit that the
// relay sent to the old port) ends when the agent's keep-alive, after 5 s
// of silence, shows the relay the new port; a shorter idle time-out would
// end the connection first.
TEST(QUICRebinding, RelayFollowsTheAgentToItsNewPort) {
  QUICPki pki;
  auto listener = MustListen(pki.Server(), DefaultSettings());
  ASSERT_TRUE(listener);
  auto lab = support::UDPLab::Start(listener->Address());
  ASSERT_TRUE(lab) << lab.error().Message();
  auto ctx = Context::Background().WithTimeout(60s);
  auto client = DialQUIC(ctx, (*lab)->Address(), pki.Client(), AgentSettings());
  ASSERT_TRUE(client) << client.error().Message();
  auto server = listener->Accept(ctx);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string before = (*server)->RemoteAddress();

  // A transfer toward the relay is under way when the port changes.
  const std::string sent = Pattern(8 << 20);
  auto up = (*client)->OpenStreamSync(ctx);
  ASSERT_TRUE(up) << up.error().Message();
  std::thread writer([&] {
    EXPECT_TRUE((*up)->Write(sent));
    EXPECT_TRUE((*up)->Close());
  });
  auto down = (*server)->AcceptStream(ctx);
  ASSERT_TRUE(down) << down.error().Message();
  std::string got;
  char buf[64 * 1024];
  while (got.size() < (1u << 20)) {
    auto n = (*down)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf, *n);
  }
  (*lab)->Rebind();
  auto rest = ReadAll(**down);
  writer.join();
  ASSERT_TRUE(rest) << rest.error().Message();
  got += *rest;
  EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size() << " bytes";
  EXPECT_NE((*server)->RemoteAddress(), before);

  // The relay reaches the agent on the new path, and so does its close.
  auto pushed = (*server)->OpenStreamSync(ctx);
  ASSERT_TRUE(pushed) << pushed.error().Message();
  ASSERT_TRUE((*pushed)->Write("after the move"));
  ASSERT_TRUE((*pushed)->Close());
  auto accepted = (*client)->AcceptStream(ctx);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(ReadAll(**accepted).value_or("<error>"), "after the move");

  (*server)->CloseWithError(0x42, "bye");
  ASSERT_TRUE(support::Eventually([&] { return (*client)->Done().Fired(); }, 30s));
  auto reason = (*client)->CloseReason();
  ASSERT_TRUE(reason);
  // Told by the relay, not found out through the idle time-out.
  EXPECT_THAT(reason->Message(), HasSubstr("Application error 0x42 (remote)"));
}

}  // namespace
}  // namespace vonra::transport::testing
