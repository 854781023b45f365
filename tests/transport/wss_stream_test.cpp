// The WebSocket byte stream against the accept side, over real TLS on
// loopback with certificates made for each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "support/poll.h"
#include "support/stream_data.h"
#include "support/system.h"
#include "transport/tcp.h"
#include "transport/wss/websocket.h"
#include "wire/protocol.h"
#include "wss_fixture.h"

namespace vonra::transport::wss {
namespace {

using support::ReadAll;

using testing::Accepted;
using ::testing::HasSubstr;
using testing::Material;
using testing::Pattern;
using testing::TestServer;

// Each test gets its own certificate material and a server built from it; material_ is declared
// before server_ so it is constructed first, because server_'s initialiser reads
// material_.Server().
class WSSStream : public ::testing::Test {
 protected:
  // A connected pair: our client end and the server's end.
  std::pair<std::shared_ptr<WebSocket>, Accepted> Connect() {
    // Dials with a background context, so the dial ends only by completing or by failing against
    // the server; the client side presents material_'s client certificate and asks for the agent
    // subprotocol.
    auto client =
        Dial(Context::Background(), server_.URL(), wire::kAgentProtocol, material_.Client());
    if (!client) {
      ADD_FAILURE() << client.error().Message();
      // On a failed dial this returns an empty pair: a null client and a default Accepted, so the
      // caller's ASSERT_TRUE(client && accepted.ws) stops the test instead of dereferencing
      // nothing.
      return {};
    }
    // Next() is called only after the dial has returned, and it hands over the server's end of
    // this connection together with what the server recorded of the handshake.
    Accepted accepted = server_.Next();
    EXPECT_TRUE(accepted.ws) << "the server saw no connection";
    return {*client, std::move(accepted)};
  }

  Material material_;
  TestServer server_{material_.Server()};
};

TEST_F(WSSStream, HandshakeSendsOnlyItsOwnHeadersAndAgreesTheSubprotocol) {
  auto [client, accepted] = Connect();
  ASSERT_TRUE(client && accepted.ws);
  EXPECT_EQ(client->Subprotocol(), "vonra/1");
  EXPECT_EQ(accepted.ws->Subprotocol(), "vonra/1");
  EXPECT_EQ(accepted.handshake.path, "/ws/agent");
  EXPECT_EQ(accepted.handshake.peer_common_name, "dev-1");

  // No User-Agent, no extensions, no authorisation: the handshake's own
  // headers and Host, nothing else.
  std::set<std::string> names;
  // HTTP header names are case-insensitive, so each name is lower-cased before it is checked and
  // collected; the values of the three headers with known contents are checked on the way.
  for (const auto& [name, value] : accepted.handshake.request_headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.insert(lower);
    if (lower == "sec-websocket-protocol") {
      EXPECT_EQ(value, "vonra/1");
    } else if (lower == "sec-websocket-version") {
      EXPECT_EQ(value, "13");
    } else if (lower == "host") {
      EXPECT_EQ(value, server_.URL("").substr(6));
    }
  }
  // Comparing sets fails on any extra header and on any missing one; a header sent twice collapses
  // to one name here and is not caught.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version", "sec-websocket-protocol"}));
}

TEST_F(WSSStream, MessagesOfAnySizeReadAsOneContinuousStream) {
  auto [client, accepted] = Connect();
  ASSERT_TRUE(client && accepted.ws);
  auto server = accepted.ws;

  // Client to server: messages of many sizes, an empty one among them; the
  // server reads them as one stream through a small buffer.
  const std::size_t sizes[] = {1, 0, 7, 65536, 70000, (4u << 20) + 3, 12};
  std::string sent;
  for (unsigned i = 0; i < std::size(sizes); ++i)
    sent += Pattern(sizes[i], i + 1);
  // The writer runs on its own thread because the server reads through a small buffer, and a large
  // write can wait until the server reads; capturing client by value keeps the socket alive for
  // the thread.
  std::thread writer([&, client = client] {
    std::size_t at = 0;
    for (auto size : sizes) {
      ASSERT_TRUE(client->Write(std::string_view(sent).substr(at, size)));
      at += size;
    }
  });
  // got is sized to the total of all messages, so ReadFull stops exactly after the last one; an
  // empty message must add no bytes and must not end the stream.
  std::string got(sent.size(), '\0');
  ASSERT_TRUE(ReadFull(*server, got));
  writer.join();
  EXPECT_TRUE(got == sent) << "bytes differ";

  // Server to client: one message far larger than the read-ahead buffer.
  const std::string big = Pattern(9u << 20, 99);
  std::thread big_writer([&] {
    ASSERT_TRUE(server->Write(big));
    // Closing after the write lets the client's ReadAll stop at the end of the stream instead of
    // waiting for more.
    ASSERT_TRUE(server->Close());
  });
  const std::string received = ReadAll(*client, 1000);
  big_writer.join();
  EXPECT_TRUE(received == big) << "got " << received.size() << " of " << big.size() << " bytes";
}

TEST(WSSHandshake, RefusesPeersWhoseCertificatesDoNotVerify) {
  Material m;
  // A second, unrelated CA. Its certificates carry plausible names but chain to nothing either
  // side trusts.
  const auto other_ca = support::CA::Create("Someone else's CA");
  const auto stranger = other_ca.Issue({.common_name = "dev-1", .client = true});
  // A server certificate valid only for the IP address, used below with a dial to "localhost".
  const auto ip_only =
      m.relay_ca.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  const auto dns_only =
      m.relay_ca.Issue({.common_name = "127.0.0.1", .dns_names = {"localhost"}, .server = true});
  // The validity window lies wholly in the past, from 48 to 24 hours ago.
  const auto expired = m.relay_ca.Issue({.common_name = "relay",
                                         .ip_addresses = {"127.0.0.1"},
                                         .not_before = -std::chrono::hours(48),
                                         .not_after = -std::chrono::hours(24),
                                         .server = true});
  struct Case {
    std::string name;
    TLSServerConfig server;
    TLSClientConfig client;
    std::string host;
    std::string error;  // part of the dial error
  };
  // In the first case the client itself verifies the server, and only the server rejects the
  // client's certificate; the client sees this only as a failed WebSocket handshake, so just that
  // prefix is expected.
  const Case cases[] = {
      {"client certificate from another CA",
       m.Server(),
       {stranger.PEM(), Material::KeyPEM(stranger), m.relay_ca.PEM()},
       "127.0.0.1",
       "websocket handshake: "},
      {"relay certificate not in the trust pool",
       m.Server(),
       {m.device.PEM(), Material::KeyPEM(m.device), other_ca.PEM()},
       "127.0.0.1",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"host name not in the certificate",
       {ip_only.PEM(), Material::KeyPEM(ip_only), m.device_ca.PEM()},
       m.Client(),
       "localhost",
       "tls: failed to verify certificate: hostname mismatch"},
      // The common name is never taken for a host name or address.
      {"address only in the common name",
       {dns_only.PEM(), Material::KeyPEM(dns_only), m.device_ca.PEM()},
       m.Client(),
       "127.0.0.1",
       "tls: failed to verify certificate: IP address mismatch"},
      {"expired relay certificate",
       {expired.PEM(), Material::KeyPEM(expired), m.device_ca.PEM()},
       m.Client(),
       "127.0.0.1",
       "tls: failed to verify certificate: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, because the server's certificate and trust pool differ from
    // case to case.
    TestServer server(c.server);
    // The host given to URL is the name the client verifies against the server certificate, which
    // is what the two mismatch cases depend on.
    auto ws = Dial(Context::Background(), server.URL("/ws/agent", c.host), wire::kAgentProtocol,
                   c.client);
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error().Message(), HasSubstr(c.error));
    // The refused connection must never reach the accept side; Next gives up after 100 ms.
    EXPECT_FALSE(server.Next(std::chrono::milliseconds(100)).ws);
  }
}

TEST_F(WSSStream, RefusesUnknownPathsAndSubprotocols) {
  struct Case {
    std::string path;
    std::string_view subprotocol;
    std::string error;
  };
  // Unknown paths get 404, while a known path offered with the other path's subprotocol gets 400,
  // so each path accepts only its own subprotocol.
  const Case cases[] = {
      {"/ws/other", wire::kAgentProtocol,
       "expected handshake response status code 101 but got 404"},
      {"/", wire::kAgentProtocol, "expected handshake response status code 101 but got 404"},
      {"/ws/ssh", wire::kAgentProtocol, "expected handshake response status code 101 but got 400"},
      {"/ws/agent", wire::kSSHProtocol, "expected handshake response status code 101 but got 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(c.subprotocol));
    auto ws = Dial(Context::Background(), server_.URL(c.path), c.subprotocol, material_.Client());
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().Message(), c.error);
  }
  // Waiting() counts connections the server holds for Next; a refused dial must leave none behind.
  EXPECT_EQ(server_.Waiting(), 0u);
}

TEST_F(WSSStream, TextMessageEndsTheConnectionWithStatus1003) {
  auto [client, accepted] = Connect();
  ASSERT_TRUE(client && accepted.ws);
  ASSERT_TRUE(accepted.ws->Write("binary first"));
  ASSERT_TRUE(accepted.ws->WriteText("then text"));

  // Exactly 12 bytes, the length of "binary first", so the binary message is read completely
  // before the text message comes up.
  std::string first(12, '\0');
  ASSERT_TRUE(ReadFull(*client, first));
  EXPECT_EQ(first, "binary first");
  char buf[64];
  // The text message is not turned into bytes: the read fails with kTextMessage instead.
  auto n = client->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kTextMessage)) << n.error().Message();
  EXPECT_FALSE(client->Read(buf)) << "the connection stays failed";

  // The server's read sees the close the client sent; status 1003 is the WebSocket code for data
  // of a type the endpoint does not accept.
  auto server_read = accepted.ws->Read(buf);
  ASSERT_FALSE(server_read);
  EXPECT_THAT(server_read.error().Message(), HasSubstr("status 1003"));
}

TEST_F(WSSStream, CloseStatusDecidesBetweenEndOfStreamAndError) {
  struct Case {
    std::uint16_t status;
    std::string reason;
    std::string error;  // empty: end of stream
  };
  // 1000 (normal) and 1001 (going away) read as end of stream; any other status is an error whose
  // message carries the status, followed by the reason in parentheses only when the reason is
  // non-empty.
  const Case cases[] = {
      {1000, "", ""},
      {1001, "going away", ""},
      {1011, "internal", "websocket closed by the peer with status 1011 (internal)"},
      {4000, "", "websocket closed by the peer with status 4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto [client, accepted] = Connect();
    ASSERT_TRUE(client && accepted.ws);
    // What was sent before the close is read first.
    ASSERT_TRUE(accepted.ws->Write("last words"));
    ASSERT_TRUE(accepted.ws->CloseWithStatus(c.status, c.reason));

    // 10 bytes, the length of "last words", which must arrive before the close is reported.
    std::string words(10, '\0');
    ASSERT_TRUE(ReadFull(*client, words));
    EXPECT_EQ(words, "last words");
    char buf[16];
    auto n = client->Read(buf);
    ASSERT_FALSE(n);
    if (c.error.empty()) {
      EXPECT_TRUE(n.error().Is(kEOF)) << n.error().Message();
    } else {
      EXPECT_FALSE(n.error().Is(kEOF));
      EXPECT_EQ(n.error().Message(), c.error);
    }
    // Once the peer has closed, writing fails with kClosed whichever status was sent.
    auto w = client->Write("too late");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(kClosed)) << w.error().Message();
  }
}

TEST_F(WSSStream, CloseSendsStatus1000AndEndsBothDirections) {
  auto [client, accepted] = Connect();
  ASSERT_TRUE(client && accepted.ws);
  ASSERT_TRUE(client->Write("bye"));

  // The server keeps reading while the client closes; it sees the bytes,
  // then the end of the stream.
  std::string server_got;
  // The server reads on another thread while the client closes, so the server takes in the data
  // and the close frame during Close; server_got is read only after the join.
  std::thread server_reader([&, server = accepted.ws] { server_got = ReadAll(*server); });
  ASSERT_TRUE(client->Close());
  server_reader.join();
  EXPECT_EQ(server_got, "bye");

  // A second Close succeeds without sending anything more.
  EXPECT_TRUE(client->Close()) << "a second close does nothing";
  auto w = client->Write("more");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kClosed));
  char buf[8];
  auto r = client->Read(buf);
  ASSERT_FALSE(r);
  // After its own Close, the client's reads report end of stream, not kClosed as its writes do.
  EXPECT_TRUE(r.error().Is(kEOF)) << r.error().Message();
}

TEST_F(WSSStream, AbortWakesBlockedReaderAndWriter) {
  auto [client, accepted] = Connect();
  ASSERT_TRUE(client && accepted.ws);

  // The server never reads, so the client's writes stall once the buffers
  // on the way are full; its read has nothing to wait for.
  std::atomic<support::ThreadID> writer_id{0}, reader_id{0};
  std::atomic<bool> writer_done{false};
  std::optional<Error> write_error, read_error;
  std::thread writer([&, ws = client] {
    writer_id = support::ThisThreadID();
    // Writes of 256 KiB repeat until one fails, so the loop only ends through the Abort below.
    const std::string chunk = Pattern(256 * 1024);
    for (;;) {
      if (auto r = ws->Write(chunk); !r) {
        write_error = r.error();
        break;
      }
    }
    writer_done = true;
  });
  std::thread reader([&, ws = client] {
    reader_id = support::ThisThreadID();
    char buf[64];
    auto r = ws->Read(buf);
    if (!r) read_error = r.error();
  });

  // Aborted once both wait inside their calls: the writer for room on the
  // way, the reader for data.
  EXPECT_TRUE(support::Eventually([&] {
    // !writer_done excludes a writer that has already failed on its own; ThreadWaits checks that
    // each thread is asleep in the system, not just slow.
    return writer_id != 0 && reader_id != 0 && !writer_done && support::ThreadWaits(writer_id) &&
           support::ThreadWaits(reader_id);
  }));
  // Abort is called from a third thread, and it must fail both calls already in progress with
  // kClosed.
  client->Abort();
  writer.join();
  reader.join();
  ASSERT_TRUE(write_error && read_error);
  EXPECT_TRUE(write_error->Is(kClosed)) << write_error->Message();
  EXPECT_TRUE(read_error->Is(kClosed)) << read_error->Message();
}

TEST_F(WSSStream, DialEndsWhenItsContextEnds) {
  // A server that accepts TCP but never speaks TLS: only the context ends
  // the dial.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Port 0 lets the system pick a free port, which Port() then reads back for the URL.
  auto listener = TCPListener::Listen(0);
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string url = "wss://127.0.0.1:" + std::to_string((*listener)->Port()) + "/ws/agent";

  // Cancelled once the connection is in, while the client waits for the
  // server's half of the TLS handshake.
  std::shared_ptr<SocketStream> conn;
  std::thread canceller([&, cancel = cancel] {
    auto accepted = (*listener)->Accept();
    if (accepted) conn = *accepted;
    cancel();
  });
  auto ws = Dial(ctx, url, wire::kAgentProtocol, material_.Client());
  // Joined before the listener is closed, so Accept is not still in use when Close runs.
  canceller.join();
  (*listener)->Close();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().Is(kCanceled)) << ws.error().Message();
}

}  // namespace
}  // namespace vonra::transport::wss
