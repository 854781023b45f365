// Dialling and the handshake: mutual certificates, ALPN, host names and
// addresses, and the dial deadline against an endpoint that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "transport/quic/quic.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

using ::testing::HasSubstr;

TEST(QUICHandshake, MutualTLSAgreesALPNAndNamesTheDevice) {
  QUICPki pki;
  auto listener = MustListen(pki.Server());
  ASSERT_TRUE(listener);
  for (std::string alpn : {"vonra/1", "vonra/ssh"}) {
    SCOPED_TRACE(alpn);
    auto [client, server] = MustConnect(*listener, pki.Client({alpn}));
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->ALPN(), alpn);
    EXPECT_EQ(server->ALPN(), alpn);
    EXPECT_EQ(server->PeerCommonName(), "device-1");
    EXPECT_EQ(client->PeerCommonName(), "relay");
  }
}

TEST(QUICHandshake, StreamsBothWays) {
  QUICPki pki;
  auto listener = MustListen(pki.Server());
  ASSERT_TRUE(listener);
  auto [client, server] = MustConnect(*listener, pki.Client());
  ASSERT_TRUE(client && server);
  // One five-second context bounds every open and accept below, so a stream that never turns up
  // fails the test instead of hanging it.
  auto ctx = Context::Background().WithTimeout(5s);

  // The agent opens an exchange: request, FIN, reply, FIN.
  auto out = client->OpenStreamSync(ctx);
  ASSERT_TRUE(out) << out.error().Message();
  // Writing before the peer accepts means the stream carries data, which lets the server learn of
  // it; the Close that follows sends the FIN that the server's ReadAll waits for.
  ASSERT_TRUE((*out)->Write("register"));
  ASSERT_TRUE((*out)->Close());
  auto in = server->AcceptStream(ctx);
  ASSERT_TRUE(in) << in.error().Message();
  // value_or("<error>") turns a failed read into a mismatched string, so the expectation reports
  // it instead of dereferencing an error.
  EXPECT_EQ(ReadAll(**in).value_or("<error>"), "register");
  ASSERT_TRUE((*in)->Write("ok"));
  ASSERT_TRUE((*in)->Close());
  // The reply comes back on the same bidirectional stream, and the client's ReadAll ends at the
  // server's FIN.
  EXPECT_EQ(ReadAll(**out).value_or("<error>"), "ok");

  // The relay opens one towards the agent.
  auto pushed = server->OpenStreamSync(ctx);
  ASSERT_TRUE(pushed);
  ASSERT_TRUE((*pushed)->Write("http_request"));
  ASSERT_TRUE((*pushed)->Close());
  auto got = client->AcceptStream(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ReadAll(**got).value_or("<error>"), "http_request");
}

TEST(QUICHandshake, RefusedHandshakesFailTheDial) {
  QUICPki pki;
  // The stranger's certificate comes from a CA that the server's client roots do not hold.
  support::CA other = support::CA::Create("Other CA");
  support::Cert stranger = other.Issue({.common_name = "stranger", .client = true});
  // This one is issued by the right CA but names only relay.example.com, not the loopback address
  // that the tests dial.
  support::Cert relay_by_name =
      pki.ca.Issue({.common_name = "relay", .dns_names = {"relay.example.com"}, .server = true});

  struct Case {
    std::string name;
    TLSServerConfig server;
    TLSClientConfig client;
    std::string want;  // in the dial error
  };
  // This client trusts only the other CA, so the genuine relay certificate fails verification.
  TLSClientConfig wrong_roots = pki.Client();
  wrong_roots.roots_der = {other.Certificate().DER()};
  // With chain and key cleared, the client offers no certificate to a server that requires one.
  TLSClientConfig no_cert = pki.Client();
  no_cert.chain_der.clear();
  no_cert.key_der.clear();
  // The server rejects this client certificate, and the client only sees the TLS alert the peer
  // closes with, hence the "closed by peer: tls" substring.
  TLSClientConfig untrusted_cert = pki.Client();
  untrusted_cert.chain_der = {stranger.DER()};
  untrusted_cert.key_der = stranger.key.PKCS8DER();
  TLSServerConfig wrong_host = pki.Server();
  wrong_host.chain_der = {relay_by_name.DER()};
  wrong_host.key_der = relay_by_name.key.PKCS8DER();

  std::vector<Case> cases = {
      {"relay certificate from another CA", pki.Server(), wrong_roots, "NOT trusted"},
      {"relay certificate for another host", wrong_host, pki.Client(), "does not match"},
      {"no client certificate", pki.Server(), no_cert, "certificate required"},
      {"client certificate from another CA", pki.Server(), untrusted_cert, "closed by peer: tls"},
      {"no common ALPN", pki.Server({"vonra/1"}), pki.Client({"h3"}), "no application protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = MustListen(c.server);
    ASSERT_TRUE(listener);
    auto ctx = Context::Background().WithTimeout(5s);
    // Each dial goes through a fresh listener built from the case's server config, so one refusal
    // cannot affect the next.
    auto conn = DialQUIC(ctx, listener->Address(), c.client, FastSettings());
    ASSERT_FALSE(conn);
    // Every dial error starts with "quic dial <address>: " before the reason, whatever the reason
    // is.
    EXPECT_THAT(conn.error().Message(), HasSubstr("quic dial " + listener->Address() + ": "));
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.want));
    // The context is still live, which shows the refusal arrived at once and not through the
    // five-second deadline.
    EXPECT_FALSE(ctx.Done()) << "refused at once, not at the deadline";
    // A short Accept shows that the listener queued nothing for a handshake that failed.
    auto accepted = listener->Accept(Context::Background().WithTimeout(100ms));
    EXPECT_FALSE(accepted) << "the listener handed out a refused connection";
  }
}

// Every certificate of the trust pool is an anchor: a relay leaf issued by a
// CA and pinned alone is trusted (as the WebSocket fallback trusts it),
// another leaf of the same CA is not, and the relay's name is still checked.
TEST(QUICHandshake, EveryPinnedCertificateIsAnAnchor) {
  QUICPki pki;
  const support::Cert& relay = pki.relay;
  const support::Cert sibling = pki.ca.Issue({.common_name = "other relay",
                                              .dns_names = {"localhost"},
                                              .ip_addresses = {"127.0.0.1", "::1"},
                                              .server = true});
  const support::Cert misnamed =
      pki.ca.Issue({.common_name = "relay", .dns_names = {"relay.example.com"}, .server = true});
  // The CA's DER goes both into chains the relay sends and into pools the device trusts.
  const std::string ca = pki.ca.Certificate().DER();
  struct Case {
    std::string name;
    // Its key signs for the first certificate of chain_der; a reference is enough because relay,
    // sibling and misnamed outlive the cases.
    const support::Cert& presented;
    std::vector<std::string> chain_der;  // what the relay sends
    std::vector<std::string> pool_der;   // what the device trusts
    std::string refusal;                 // empty: connects
  };
  // The first three cases connect. The sibling fails even when the CA travels with it, because
  // only the pool makes anchors and it holds the relay leaf alone. The misnamed leaf fails
  // although pinned, because the host name is still checked.
  const std::vector<Case> cases = {
      {"CA-issued leaf pinned alone", relay, {relay.DER()}, {relay.DER()}, ""},
      {"pinned leaf, the relay sends its CA along", relay, {relay.DER(), ca}, {relay.DER()}, ""},
      {"the CA pinned", relay, {relay.DER()}, {ca}, ""},
      {"another leaf of the same CA", sibling, {sibling.DER()}, {relay.DER()}, "NOT trusted"},
      {"another leaf of the same CA, sent with the CA",
       sibling,
       {sibling.DER(), ca},
       {relay.DER()},
       "NOT trusted"},
      {"pinned leaf that names another host",
       misnamed,
       {misnamed.DER()},
       {misnamed.DER()},
       "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServerConfig server = pki.Server();
    server.chain_der = c.chain_der;
    server.key_der = c.presented.key.PKCS8DER();
    TLSClientConfig client = pki.Client();
    client.roots_der = c.pool_der;
    auto listener = MustListen(server);
    ASSERT_TRUE(listener);
    auto ctx = Context::Background().WithTimeout(5s);
    auto conn = DialQUIC(ctx, listener->Address(), client, FastSettings());
    if (c.refusal.empty()) {
      ASSERT_TRUE(conn) << conn.error().Message();
      // Every case that connects presents a certificate whose common name is "relay".
      EXPECT_EQ((*conn)->PeerCommonName(), "relay");
    } else {
      ASSERT_FALSE(conn) << "connected to a relay outside the trust pool";
      EXPECT_THAT(conn.error().Message(), HasSubstr(c.refusal));
    }
  }
}

TEST(QUICHandshake, HostNamesAndIPv6) {
  QUICPki pki;
  auto v4 = MustListen(pki.Server());
  ASSERT_TRUE(v4);
  std::string port = v4->Address().substr(v4->Address().rfind(':') + 1);
  auto ctx = Context::Background().WithTimeout(5s);
  auto by_name = DialQUIC(ctx, "localhost:" + port, pki.Client(), FastSettings());
  // localhost may resolve to ::1 first, where nothing listens on this port.
  if (!by_name) {
    // Failure is allowed here; the check is only that the error names the address as dialled.
    EXPECT_THAT(by_name.error().Message(), HasSubstr("quic dial localhost:" + port));
  }

  auto v6 = QUICListener::Listen("[::1]:0", pki.Server(), FastSettings());
  // Port 0 lets the system choose; the test is skipped rather than failed when IPv6 loopback
  // cannot be bound.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().Message();
  EXPECT_TRUE((*v6)->Address().starts_with("[::1]:"));
  auto conn = DialQUIC(ctx, (*v6)->Address(), pki.Client(), FastSettings());
  ASSERT_TRUE(conn) << conn.error().Message();
  // With no ALPN given, pki.Client() negotiates "vonra/1" with the default server.
  EXPECT_EQ((*conn)->ALPN(), "vonra/1");
}

TEST(QUICHandshake, BadAddressesFailWithTheAddress) {
  QUICPki pki;
  auto ctx = Context::Background().WithTimeout(5s);
  // A name with no port, an unclosed bracket, an extra colon and a name under .invalid, which
  // never resolves: each must fail with the address it was given.
  for (std::string addr : {"relay", "[::1", "relay:7443:1", "no-such-host.invalid:7443"}) {
    SCOPED_TRACE(addr);
    auto conn = DialQUIC(ctx, addr, pki.Client(), FastSettings());
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().Message(), HasSubstr("quic dial " + addr + ": "));
  }
}

TEST(QUICHandshake, SilentEndpointFailsAtTheDeadline) {
  QUICPki pki;
  auto listener = MustListen(pki.Server());
  ASSERT_TRUE(listener);
  // The silent listener never answers, so only a deadline can end the dial.
  listener->SetSilent(true);

  auto start = std::chrono::steady_clock::now();
  auto conn = DialQUIC(Context::Background().WithTimeout(600ms), listener->Address(), pki.Client(),
                       FastSettings());
  // Measured with the steady clock; took being at least 600ms shows the dial did not give up
  // before the caller's deadline.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(kDeadlineExceeded)) << conn.error().Message();
  EXPECT_GE(took, 600ms);

  // The handshake's own limit ends it too when the caller allows longer.
  QUICSettings short_handshake = FastSettings();
  // 300ms is far below the 10s context, so the error must come from the handshake limit and not
  // from the caller.
  short_handshake.handshake_idle_timeout = 300ms;
  conn = DialQUIC(Context::Background().WithTimeout(10s), listener->Address(), pki.Client(),
                  short_handshake);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Message(), HasSubstr("handshake did not complete in time"));

  // After silence ends the same listener completes a handshake, so being silent left it usable.
  listener->SetSilent(false);
  conn = DialQUIC(Context::Background().WithTimeout(5s), listener->Address(), pki.Client(),
                  FastSettings());
  EXPECT_TRUE(conn) << conn.error().Message();
}

}  // namespace
}  // namespace vonra::transport::testing
