// How QUIC connections end: idle time-out, keep-alive holding an idle
// connection up, a peer's close, our own close, and what each does to the
// operations still waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "transport/quic/quic.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

using ::testing::HasSubstr;

// The agent keeps idle connections up with 5s keep-alives inside a 15s idle limit; the SSH command
// sends none and allows 30s. Both share the handshake and stream limits.
TEST(QUICLifetime, SettingsForTheAgentAndTheSSHCommand) {
  QUICSettings agent = AgentSettings();
  EXPECT_EQ(agent.max_idle_timeout, 15s);
  EXPECT_EQ(agent.keep_alive, std::optional<std::chrono::nanoseconds>(5s));
  QUICSettings ssh = DefaultSettings();
  EXPECT_EQ(ssh.max_idle_timeout, 30s);
  EXPECT_FALSE(ssh.keep_alive);
  for (const QUICSettings& s : {agent, ssh}) {
    EXPECT_EQ(s.handshake_idle_timeout, 5s);
    EXPECT_EQ(s.max_incoming_bidi_streams, 100u);
    EXPECT_EQ(s.max_incoming_uni_streams, 100u);
  }
}

TEST(QUICLifetime, IdleConnectionTimesOutAndFailsWaiters) {
  QUICPki pki;
  QUICSettings idle = FastSettings();
  // Both ends get the 500ms idle limit and neither sends keep-alives, so the connection ends by
  // itself soon after the handshake.
  idle.max_idle_timeout = 500ms;
  auto listener = MustListen(pki.Server(), idle);
  ASSERT_TRUE(listener);
  auto [client, server] = MustConnect(*listener, pki.Client(), idle);
  ASSERT_TRUE(client && server);

  Result<std::shared_ptr<Stream>> accepted = Fail(Error("not yet"));
  // AcceptStream with a background context has no deadline; only the connection ending can release
  // this thread.
  std::thread waiter([&] { accepted = client->AcceptStream(Context::Background()); });
  ASSERT_TRUE(client->Done().WaitFor(10s)) << "no idle time-out";
  waiter.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(kQUICClosed));
  EXPECT_THAT(accepted.error().Message(), HasSubstr("no recent network activity"));
  EXPECT_TRUE(server->Done().WaitFor(10s));
  // Once closed, opening a stream fails at once even with a context that never ends.
  EXPECT_FALSE(client->OpenStreamSync(Context::Background()));
}

TEST(QUICLifetime, KeepAliveHoldsAnIdleConnection) {
  QUICPki pki;
  QUICSettings server_settings = FastSettings();
  // Only the client sends keep-alives: four in each 600ms idle period of the server.
  server_settings.max_idle_timeout = 600ms;
  QUICSettings client_settings = server_settings;
  client_settings.keep_alive = 150ms;
  auto listener = MustListen(pki.Server(), server_settings);
  ASSERT_TRUE(listener);
  auto [client, server] = MustConnect(*listener, pki.Client(), client_settings);
  ASSERT_TRUE(client && server);

  // Several idle time-outs pass without a byte of application data.
  EXPECT_FALSE(server->Done().WaitFor(2s)) << server->CloseReason()->Message();
  EXPECT_FALSE(client->Done().Fired());
  // The connection was idle but stayed alive, so a new stream still carries data both ways.
  auto ctx = Context::Background().WithTimeout(5s);
  auto s = client->OpenStreamSync(ctx);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("still here"));
  ASSERT_TRUE((*s)->Close());
  auto peer = server->AcceptStream(ctx);
  ASSERT_TRUE(peer);
  EXPECT_EQ(ReadAll(**peer).value_or("<error>"), "still here");
}

TEST(QUICLifetime, PeerCloseFiresDoneAndFailsPendingOperations) {
  QUICPki pki;
  auto listener = MustListen(pki.Server());
  ASSERT_TRUE(listener);
  auto [client, server] = MustConnect(*listener, pki.Client());
  ASSERT_TRUE(client && server);
  auto ctx = Context::Background().WithTimeout(5s);
  auto s = client->OpenStreamSync(ctx);
  ASSERT_TRUE(s);
  // The server never writes, so the read below can only end through the close.
  ASSERT_TRUE((*s)->Write("hi"));

  Result<std::shared_ptr<Stream>> accepted = Fail(Error("not yet"));
  Result<std::size_t> read = 0;
  std::thread accept_waiter([&] { accepted = client->AcceptStream(Context::Background()); });
  std::thread read_waiter([&] {
    char buf[16];
    read = (*s)->Read(buf);
  });
  // The relay drops the device through the DeviceConn it holds.
  auto relay_side = WrapQUIC(server);
  ASSERT_TRUE(relay_side->Close());
  EXPECT_TRUE(relay_side->Done().Fired());

  ASSERT_TRUE(client->Done().WaitFor(5s));
  accept_waiter.join();
  read_waiter.join();
  ASSERT_FALSE(accepted);
  // The waiter on the other end learns of application error 0, marked as sent by the remote side.
  EXPECT_THAT(accepted.error().Message(), HasSubstr("Application error 0x0 (remote)"));
  ASSERT_FALSE(read);
  // The blocked read fails with the closed-connection error, and later writes and opens fail too.
  EXPECT_TRUE(read.error().Is(kQUICClosed));
  EXPECT_FALSE((*s)->Write("late"));
  EXPECT_FALSE(client->OpenStreamSync(ctx));
}

TEST(QUICLifetime, LocalCloseThroughTheDeviceConn) {
  QUICPki pki;
  auto listener = MustListen(pki.Server());
  ASSERT_TRUE(listener);
  auto [client, server] = MustConnect(*listener, pki.Client());
  ASSERT_TRUE(client && server);
  auto dc = WrapQUIC(client);
  auto ctx = Context::Background().WithTimeout(5s);
  auto s = dc->OpenStreamSync(ctx);
  ASSERT_TRUE(s);

  ASSERT_TRUE(dc->Close());
  EXPECT_TRUE(dc->Done().Fired());
  // A second Close still reports success.
  EXPECT_TRUE(dc->Close()) << "closing twice is harmless";
  // The context is still live, so this failure comes from the local close and not from a deadline.
  auto accepted = dc->AcceptStream(ctx);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(kQUICClosed));
  EXPECT_FALSE((*s)->Write("x"));
  // The relay learns application error 0 with an empty reason.
  ASSERT_TRUE(server->Done().WaitFor(5s));
  EXPECT_EQ(server->CloseReason()->Message(), "Application error 0x0 (remote)");
}

TEST(QUICLifetime, ListenerCloseEndsItsConnections) {
  QUICPki pki;
  auto listener = MustListen(pki.Server());
  ASSERT_TRUE(listener);
  auto [client, server] = MustConnect(*listener, pki.Client());
  ASSERT_TRUE(client && server);
  Result<std::shared_ptr<QUICConnection>> pending = Fail(Error("not yet"));
  // This Accept waits with no deadline; only closing the listener can release it.
  std::thread acceptor([&] { pending = listener->Accept(Context::Background()); });
  listener->Close();
  acceptor.join();
  EXPECT_FALSE(pending);
  // Closing the listener also ends the server connection it had already handed out.
  EXPECT_TRUE(server->Done().Fired());
}

}  // namespace
}  // namespace vonra::transport::testing
