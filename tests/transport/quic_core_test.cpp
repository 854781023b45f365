// The QUIC protocol core without sockets: a client and a server core with a
// real TLS handshake, joined by a network in memory that loses, duplicates
// and reorders packets on a virtual clock (quic_memory_network.h). What the
// loopback tests cannot make happen at will — heavy loss, a reader that
// stops, a network that goes dark — happens here, and a minute of protocol
// time passes in milliseconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_data.h"
#include "transport/quic_fixture.h"
#include "transport/quic_memory_network.h"

namespace vonra::transport::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kMiB = 1 << 20;

// Threads of a test's application side. Joined by Join; a test that ends
// early aborts the connections first, so that none of them stays blocked.
class Tasks {
 public:
  explicit Tasks(MemoryNetwork& net) : net_(net) {}
  ~Tasks() {
    bool running = false;
    for (auto& t : threads_)
      running = running || t.joinable();
    if (running) net_.AbortAll();
    Join();
  }
  void Run(std::function<void()> f) { threads_.emplace_back(std::move(f)); }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  MemoryNetwork& net_;
  std::vector<std::thread> threads_;
};

// Reads exactly `n` bytes (fewer if the stream ends or fails).
std::string ReadExactly(Stream& s, std::size_t n) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (out.size() < n) {
    auto got = s.Read(std::span<char>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got) break;
    out.append(buf.data(), *got);
  }
  return out;
}

class QUICCoreInMemory : public ::testing::Test {
 protected:
  // Starts both sides and waits until both are established.
  std::shared_ptr<quic::QUICConnectionCore> Establish(MemoryNetwork& net,
                                                      const QUICSettings& client,
                                                      const QUICSettings& server) {
    if (auto ok = net.Start(pki_.Client(), pki_.Server(), client, server); !ok) {
      ADD_FAILURE() << ok.error().Message();
      return nullptr;
    }
    if (auto ok = net.Client().WaitEstablished(ctx_); !ok) {
      ADD_FAILURE() << "client: " << ok.error().Message();
      return nullptr;
    }
    auto server_core = net.Server(ctx_);
    if (!server_core) {
      ADD_FAILURE() << "no server connection";
      return nullptr;
    }
    if (auto ok = server_core->WaitEstablished(ctx_); !ok) {
      ADD_FAILURE() << "server: " << ok.error().Message();
      return nullptr;
    }
    return server_core;
  }

  QUICPki pki_;
  // A bound in real time, against a hang; the network's watchdog is another.
  Context ctx_ = Context::Background().WithTimeout(30s);
};

TEST_F(QUICCoreInMemory, HandshakeAndAMegabyteEachWayArriveIntactThroughAPoorNetwork) {
  struct Case {
    const char* name;
    NetworkFaults faults;
  };
  const Case cases[] = {
      {"clean", {}},
      {"10% loss, reordered", {.loss = 0.10, .jitter = 8ms}},
      {"20% loss, reordered, duplicated", {.loss = 0.20, .duplicate = 0.10, .jitter = 15ms}},
  };
  const std::string up = support::Pattern(kMiB, 1);
  const std::string down = support::Pattern(kMiB, 2);
  std::uint64_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNetwork net(c.faults, ++seed);
    auto server = Establish(net, AgentSettings(), AgentSettings());
    ASSERT_TRUE(server);
    EXPECT_EQ(net.Client().ALPN(), "vonra/1");
    EXPECT_EQ(server->PeerCommonName(), "device-1");

    auto client_stream = net.Client().Open(ctx_);
    ASSERT_TRUE(client_stream) << client_stream.error().Message();
    std::string got_up;
    std::string got_down;
    {
      Tasks tasks(net);
      tasks.Run([&] {
        EXPECT_TRUE((*client_stream)->Write(up));
        EXPECT_TRUE((*client_stream)->Close());
      });
      auto server_stream = server->Accept(ctx_);
      ASSERT_TRUE(server_stream) << server_stream.error().Message();
      tasks.Run([&] {
        EXPECT_TRUE((*server_stream)->Write(down));
        EXPECT_TRUE((*server_stream)->Close());
      });
      tasks.Run([&] { got_down = support::ReadAll(**client_stream); });
      got_up = support::ReadAll(**server_stream);
      tasks.Join();
    }
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_EQ(support::Fnv64a(got_up), support::Fnv64a(up));
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_EQ(support::Fnv64a(got_down), support::Fnv64a(down));
    // The faults did strike.
    EXPECT_EQ(net.Stats().lost > 0, c.faults.loss > 0);
    EXPECT_EQ(net.Stats().duplicated > 0, c.faults.duplicate > 0);
  }
}

// A reader that stops holds the writer at the receive window (plus what
// the writer may buffer), however long it waits; each read gives the
// credit back, and the writer goes on as far as that allows.
TEST_F(QUICCoreInMemory, AReaderThatStopsHoldsTheWriterAtTheWindow) {
  constexpr std::size_t kTotal = 24 * kMiB;
  // What a writer may be ahead of the reader: the 1 MiB it may have
  // unacknowledged, plus the stream window, which starts at 512 KiB and
  // grows up to 6 MiB while the reader keeps up.
  constexpr std::size_t kAheadAtFirst = kMiB + kMiB / 2;
  constexpr std::size_t kAheadAtMost = kMiB + 6 * kMiB;
  const std::string data = support::Pattern(kTotal, 3);
  MemoryNetwork net({});
  // Keep-alives, so that the connection outlives the reader's pauses.
  auto server = Establish(net, AgentSettings(), AgentSettings());
  ASSERT_TRUE(server);

  auto client_stream = net.Client().Open(ctx_);
  ASSERT_TRUE(client_stream) << client_stream.error().Message();
  std::atomic<std::size_t> written{0};
  Tasks tasks(net);
  tasks.Run([&] {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < kTotal; at += kPiece) {
      if (!(*client_stream)->Write(std::string_view(data).substr(at, kPiece))) return;
      written += kPiece;
    }
    EXPECT_TRUE((*client_stream)->Close());
  });
  auto server_stream = server->Accept(ctx_);
  ASSERT_TRUE(server_stream) << server_stream.error().Message();

  std::string got;
  for (std::size_t ahead : {kAheadAtFirst, kAheadAtMost, kAheadAtMost}) {
    // Nobody reads for a minute of virtual time.
    ASSERT_TRUE(net.Sleep(60s, ctx_));
    SCOPED_TRACE(::testing::Message() << "after " << got.size() << " bytes read");
    EXPECT_LE(written.load(), got.size() + ahead);
    // Reading again lets the writer on.
    got += ReadExactly(**server_stream, 4 * kMiB);
  }
  got += support::ReadAll(**server_stream);
  tasks.Join();
  EXPECT_EQ(written.load(), kTotal);
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_EQ(support::Fnv64a(got), support::Fnv64a(data));
  EXPECT_FALSE(net.Client().Finished());
}

// The server admits 100 streams at once; each one the client opens and
// finishes gives a stream back, so many more than 100 in turn all work —
// under loss too, where the credit itself may have to be resent.
TEST_F(QUICCoreInMemory, StreamCreditReturnsAsPeerOpenedStreamsClose) {
  constexpr int kStreams = 250;
  MemoryNetwork net({.loss = 0.05, .jitter = 2ms});
  QUICSettings settings = AgentSettings();
  ASSERT_EQ(settings.max_incoming_bidi_streams, 100u);
  auto server = Establish(net, settings, settings);
  ASSERT_TRUE(server);

  Tasks tasks(net);
  std::atomic<int> served{0};
  tasks.Run([&] {
    for (int i = 0; i < kStreams; ++i) {
      auto s = server->Accept(ctx_);
      if (!s) {
        ADD_FAILURE() << "accept " << i << ": " << s.error().Message();
        return;
      }
      std::string request = support::ReadAll(**s);
      EXPECT_TRUE((*s)->Write("reply to " + request));
      EXPECT_TRUE((*s)->Close());
      ++served;
    }
  });
  for (int i = 0; i < kStreams; ++i) {
    auto s = net.Client().Open(ctx_);
    ASSERT_TRUE(s) << "stream " << i << ": " << s.error().Message();
    std::string request = "request " + std::to_string(i);
    ASSERT_TRUE((*s)->Write(request));
    ASSERT_TRUE((*s)->Close());
    ASSERT_EQ(support::ReadAll(**s), "reply to " + request);
  }
  tasks.Join();
  EXPECT_EQ(served.load(), kStreams);
  EXPECT_GT(net.Stats().lost, 0u);
}

// The idle time-out ends a connection whose peer has gone silent, whether
// the network went dark or both sides simply have nothing to say; a
// keep-alive holds a quiet connection open, but not a dead one.
TEST_F(QUICCoreInMemory, IdleTimeOutEndsASilentConnection) {
  constexpr auto kIdle = 5s;
  struct Case {
    const char* name;
    bool network_dark;
    std::optional<std::chrono::nanoseconds> keep_alive;
    bool ends;
  };
  const Case cases[] = {
      {"the network drops everything", true, std::nullopt, true},
      {"the network drops everything, keep-alives too", true, 1s, true},
      {"nothing to say", false, std::nullopt, true},
      {"nothing to say, with keep-alives", false, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUICSettings settings = DefaultSettings();
    settings.max_idle_timeout = kIdle;
    settings.keep_alive = c.keep_alive;
    MemoryNetwork net({});
    // Nothing times out before the network is as the case wants it.
    net.HoldTimers(true);
    auto server = Establish(net, settings, settings);
    ASSERT_TRUE(server);
    if (c.network_dark) net.SetFaults({.black_hole = true});
    net.HoldTimers(false);

    ASSERT_TRUE(net.Sleep(3 * kIdle, ctx_));
    auto ended = net.FinishedAt(MemoryNetwork::kClient);
    ASSERT_EQ(ended.has_value(), c.ends);
    ASSERT_EQ(net.Client().Finished(), c.ends);
    if (!c.ends) continue;
    // The idle timer runs from the last packet the client received (and
    // starts again when it sends after that).
    EXPECT_GE(*ended - net.LastDeliveryTo(MemoryNetwork::kClient), kIdle);
    EXPECT_THAT(net.Client().CloseReason()->Message(),
                HasSubstr("timeout: no recent network activity"));
    EXPECT_TRUE(net.Client().Done().Fired());
    auto late = net.Client().Open(ctx_);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(kQUICClosed)) << late.error().Message();
    // The server's side times out as well.
    EXPECT_TRUE(server->Finished());
  }
}

}  // namespace
}  // namespace vonra::transport::testing
