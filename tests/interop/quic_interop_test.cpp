// Our QUIC against the reference Go implementation (the test peer in
// quicpeer/, built from Debian's quic-go), in both roles over loopback UDP:
// the handshake with mutual certificates and ALPN, refusals, concurrent and
// large streams, streams the peer opens, and an application close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/poll.h"
#include "support/stream_data.h"
#include "transport/quic/quic.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

using support::Fnv64a;
using support::Pattern;

using ::testing::HasSubstr;
using ::testing::Not;

// The bytes the peer sends on the stream it opens (its pattern()).
std::string PushPattern(std::size_t size) {
  // Each byte is the top 8 bits of a 32-bit state that is advanced by a multiply-add before every
  // byte. The result must match the peer's generator byte for byte, so changing either constant or
  // the shift makes EchoPushedStream fail. A size of 0 gives an empty string.
  std::string s(size, '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Passed to the peer as -push in both roles, so the stream it opens carries this many bytes;
// EchoPushedStream checks the length against the same constant.
constexpr std::size_t kPushSize = 300'000;

// Every test runs one Go peer process. Its certificates and keys are written as PEM files into a
// fresh temporary directory, and the peer is handed them by path through file().
class QUICInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty VONRA_QUICPEER means no peer was configured at build time; either way the test is
    // skipped, not failed.
    if (peer_path_.empty() || !std::filesystem::exists(peer_path_)) {
      GTEST_SKIP() << "the Go QUIC test peer was not built (are Go and quic-go installed?)";
    }
    // mkdtemp replaces the XXXXXX in place, so the string must be writable (data() is, since
    // C++17) and afterwards names the directory it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "vonra-quic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    write("ca.pem", pki_.ca.PEM());
    write("other-ca.pem", other_ca_.PEM());
    write("relay.pem", pki_.relay.PEM());
    write("relay.key", pki_.relay.key.PEM(support::KeyForm::kPKCS8));
    write("go-client.pem", go_client_.PEM());
    write("go-client.key", go_client_.key.PEM());
  }

  void TearDown() override {
    // The peer's output is read here, before peer_ is released, and only when the test failed.
    if (peer_ && HasFailure()) {
      std::cerr << "peer output:\n" << peer_->Output() << "peer errors:\n" << peer_->Errors();
    }
    // peer_ is released before the directory it was started in is removed.
    peer_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the peer is started.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Starts the peer as a server trusting `client_ca` for client certificates
  // and returns the address it listens on.
  std::string StartServer(const std::string& client_ca = "ca.pem") {
    // Each call replaces any running peer. HandshakeIsRefused relies on this, since it starts a
    // new server for every case.
    start({"-role", "server", "-cert", file("relay.pem"), "-key", file("relay.key"), "-ca",
           file(client_ca), "-push", std::to_string(kPushSize)});
    std::string address;
    support::Eventually([&] {
      std::string out = peer_->Output();
      auto at = out.find("listening ");
      auto end = out.find('\n', at);
      if (at == std::string::npos || end == std::string::npos) return !peer_->Errors().empty();
      address = out.substr(at + 10, end - at - 10);
      return true;
    });
    EXPECT_FALSE(address.empty()) << "the peer did not start: " << peer_->Errors();
    return address;
  }

  // Starts the peer as a client of our listener at `address`.
  void StartClient(const std::string& address) {
    // The peer takes the client role and authenticates with the go-client certificate, which is
    // issued by the same CA our listener trusts.
    start({"-role", "client", "-addr", address, "-cert", file("go-client.pem"), "-key",
           file("go-client.key"), "-ca", file("ca.pem"), "-push", std::to_string(kPushSize)});
  }

  std::shared_ptr<QUICConnection> MustDial(const std::string& address, const TLSClientConfig& tls) {
    auto conn = DialQUIC(Context::Background().WithTimeout(5s), address, tls, FastSettings());
    EXPECT_TRUE(conn) << conn.error().Message();
    // Returns nullptr on failure, so callers must ASSERT_TRUE the result before using it.
    return conn ? *conn : nullptr;
  }

  // Accepts the stream the peer opens, checks it carries the peer's pattern,
  // and sends it back.
  void EchoPushedStream(QUICConnection& conn) {
    // The peer opens this stream after the handshake without being asked, so the only step needed
    // here is to accept it.
    auto pushed = conn.AcceptStream(Context::Background().WithTimeout(10s));
    ASSERT_TRUE(pushed) << pushed.error().Message();
    auto got = ReadAll(**pushed);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), kPushSize);
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a mismatch from printing two 300,000-byte
    // strings.
    EXPECT_TRUE(*got == PushPattern(kPushSize));
    // Our echo goes back to the peer, which compares it with its own pattern and reports "push ok"
    // or "push failed".
    ASSERT_TRUE((*pushed)->Write(*got));
    ASSERT_TRUE((*pushed)->Close());
    EXPECT_TRUE(peer_->WaitForOutput("push ok\n", 1, 10s));
    EXPECT_THAT(peer_->Output(), Not(HasSubstr("push failed")));
  }

  // Sends data on streams opened at once, each echoed back by the peer, and
  // checks what comes back.
  static void EchoConcurrently(QUICConnection& conn, const std::vector<std::size_t>& sizes) {
    // There is one thread per size, so all the streams are open on the connection at the same
    // time.
    std::vector<std::thread> users;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // An ASSERT inside the lambda returns only from that thread's lambda. conn stays valid for
      // all threads because every thread is joined before the function returns.
      users.emplace_back([&conn, i, size = sizes[i]] {
        SCOPED_TRACE(::testing::Message() << "stream " << i << ", " << size << " bytes");
        auto s = conn.OpenStreamSync(Context::Background().WithTimeout(10s));
        ASSERT_TRUE(s) << s.error().Message();
        // The pattern is seeded by the stream's index, so data delivered on the wrong stream
        // changes the hash.
        const std::string data = Pattern(size, static_cast<std::uint32_t>(i));
        // Writing runs alongside ReadAll, so the peer's echo is drained while we send. Close ends
        // our direction, which lets the peer finish its echo and lets ReadAll reach the end.
        std::thread writer([&] {
          EXPECT_TRUE((*s)->Write(data));
          EXPECT_TRUE((*s)->Close());
        });
        auto back = ReadAll(**s);
        writer.join();
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(back->size(), data.size());
        // Hashes are compared instead of contents so that a failure on a multi-megabyte stream
        // does not print the data.
        EXPECT_EQ(Fnv64a(*back), Fnv64a(data));
      });
    }
    for (auto& u : users)
      u.join();
  }

  void start(std::vector<std::string> args) {
    peer_ = std::make_unique<support::BackgroundProgram>(peer_path_, args,
                                                         support::ProgramOptions{}, dir_ / "peer");
    ASSERT_TRUE(peer_->Started()) << peer_->StartError();
  }

  // Set at build time; SetUp skips the test when it is empty or names no file.
  const std::string peer_path_ = VONRA_QUICPEER;
  QUICPki pki_;
  support::CA other_ca_ = support::CA::Create("Other CA");
  // This relies on member order: pki_ is declared and therefore built before go_client_, whose
  // certificate it issues.
  support::Cert go_client_ = pki_.ca.Issue({.common_name = "go-client", .client = true});
  std::filesystem::path dir_;
  std::unique_ptr<support::BackgroundProgram> peer_;
};

TEST_F(QUICInterop, HandshakeWithClientCertificateAgreesALPN) {
  auto address = StartServer();
  // Offered first but unknown to the peer: the handshake settles on the one
  // the peer speaks.
  auto conn = MustDial(address, pki_.Client({"vonra/ssh", "vonra/1"}));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ALPN(), "vonra/1");
  EXPECT_EQ(conn->PeerCommonName(), "relay");
  EXPECT_TRUE(peer_->WaitForOutput("connected device-1 vonra/1\n", 1, 5s));
}

TEST_F(QUICInterop, HandshakeIsRefused) {
  struct Case {
    std::string name;
    std::string peer_client_ca;  // what the peer trusts for client certificates
    TLSClientConfig tls;
    std::string why;  // in the dial's error
  };
  // In the first case we present the device certificate but trust only other_ca_, so it is our
  // side that rejects the relay certificate.
  const std::vector<Case> cases = {
      {"server certificate from an unknown CA",
       "ca.pem",
       {.chain_der = {pki_.device.DER()},
        .key_der = pki_.device.key.PKCS8DER(),
        .roots_der = {other_ca_.Certificate().DER()},
        .alpn = {"vonra/1"}},
       "certificate verification failed"},
      // The peer judges our certificate after we have sent our Finished: the
      // dial still fails, with the peer's alert.
      {"client certificate from an unknown CA", "other-ca.pem", pki_.Client(), "bad certificate"},
      {"no common application protocol", "ca.pem", pki_.Client({"vonra/ssh"}),
       "no application protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = StartServer(c.peer_client_ca);
    auto conn = DialQUIC(Context::Background().WithTimeout(5s), address, c.tls, FastSettings());
    ASSERT_FALSE(conn) << "the handshake completed";
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.why));
    // Even when the peer is the one that refuses, it must never report a connection.
    EXPECT_THAT(peer_->Output(), Not(HasSubstr("connected")));
  }
}

TEST_F(QUICInterop, ConcurrentEchoStreamsComeBackIntact) {
  auto address = StartServer();
  auto conn = MustDial(address, pki_.Client());
  ASSERT_TRUE(conn);
  std::vector<std::size_t> sizes;
  // Each size is used as it is and plus 7, so block-aligned lengths are paired with unaligned
  // ones: 16 streams, from 0 and 7 bytes up to 3 MiB plus 7.
  for (std::size_t size : {0, 1, 1200, 65536, 262145, 1 << 20, 3 << 20, 100'000}) {
    sizes.push_back(size);
    sizes.push_back(size + 7);
  }
  EchoConcurrently(*conn, sizes);
}

TEST_F(QUICInterop, LargeStreamComesBackIntact) {
  auto address = StartServer();
  auto conn = MustDial(address, pki_.Client());
  ASSERT_TRUE(conn);
  // 32u << 20 is 32 MiB on a single stream.
  EchoConcurrently(*conn, {32u << 20});
}

TEST_F(QUICInterop, StreamThePeerOpensIsDeliveredAndAnswered) {
  auto address = StartServer();
  auto conn = MustDial(address, pki_.Client());
  ASSERT_TRUE(conn);
  EchoPushedStream(*conn);
}

TEST_F(QUICInterop, PeerSeesOurApplicationClose) {
  auto address = StartServer();
  auto conn = MustDial(address, pki_.Client());
  ASSERT_TRUE(conn);
  // Waiting for the peer's "connected" line ensures the close reaches an established connection
  // rather than a handshake in progress.
  ASSERT_TRUE(peer_->WaitForOutput("connected device-1", 1, 5s));
  conn->CloseWithError(0x42, "going away");
  // The peer reports our application code and reason on its error stream.
  EXPECT_TRUE(peer_->WaitForErrors("Application error 0x42: going away", 1, 5s)) << peer_->Errors();
}

TEST_F(QUICInterop, GoClientIsServedByOurListener) {
  // The roles are reversed here: our listener serves and the Go peer dials it.
  auto listener = MustListen(pki_.Server());
  ASSERT_TRUE(listener);
  StartClient(listener->Address());
  auto conn = listener->Accept(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->PeerCommonName(), "go-client");
  EXPECT_EQ((*conn)->ALPN(), "vonra/1");
  EXPECT_TRUE(peer_->WaitForOutput("connected relay vonra/1\n", 1, 5s));
  // On a connection we accepted, the peer still pushes its stream and also echoes streams we open.
  EchoPushedStream(**conn);
  EchoConcurrently(**conn, {0, 1, 70'000, 1 << 20, 5 << 20, 3, 4096, 200'000});
}

}  // namespace
}  // namespace vonra::transport::testing
