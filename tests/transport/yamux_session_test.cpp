// Two of our own yamux sessions talking over real byte streams: an in-memory
// pipe, a Unix socket pair and loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.h"
#include "support/stream_data.h"
#include "transport/pipe.h"
#include "transport/tcp.h"
#include "transport/yamux/session.h"

namespace vonra::transport::yamux {
namespace {

using support::Pattern;
using support::ReadAll;

using namespace std::chrono_literals;

// A context that ends after d, 10 s by default, so an open, accept or read that never finishes
// fails the test instead of hanging it.
Context Within(std::chrono::milliseconds d = 10s) {
  return Context::Background().WithTimeout(d);
}

// The byte streams each parameterised test runs over: every TEST_P below runs once for each of the
// three.
enum class Carrier { kPipe, kSocketPair, kTCP };

// Gives the suffix of each instantiated test's name; "?" is returned only for a value outside the
// enum.
std::string CarrierName(const testing::TestParamInfo<Carrier>& info) {
  switch (info.param) {
    case Carrier::kPipe:
      return "Pipe";
    case Carrier::kSocketPair:
      return "SocketPair";
    case Carrier::kTCP:
      return "TCP";
  }
  return "?";
}

// Returns two connected ends; for TCP the listener picks its own port, and one end is dialled to
// it while a thread accepts the other.
std::pair<std::shared_ptr<transport::Stream>, std::shared_ptr<transport::Stream>> Connect(
    Carrier carrier) {
  switch (carrier) {
    case Carrier::kPipe: {
      auto [a, b] = MakePipe(256 * 1024);
      return {a, b};
    }
    case Carrier::kSocketPair: {
      auto pair = SocketPair();
      EXPECT_TRUE(pair) << pair.error().Message();
      return {pair->first, pair->second};
    }
    case Carrier::kTCP: {
      auto listener = TCPListener::Listen();
      EXPECT_TRUE(listener) << listener.error().Message();
      std::shared_ptr<SocketStream> accepted;
      // Accept and DialTCP each wait for the other, so Accept runs on a thread while the dial runs
      // here; accepted is read only after the join.
      std::thread acceptor([&] {
        auto s = (*listener)->Accept();
        ASSERT_TRUE(s) << s.error().Message();
        accepted = *s;
      });
      // The dial is given a 5 s limit, so a listener that never accepts fails the dial instead of
      // blocking the test.
      auto dialed = DialTCP("127.0.0.1", std::to_string((*listener)->Port()), 5s);
      acceptor.join();
      EXPECT_TRUE(dialed) << dialed.error().Message();
      return {*dialed, accepted};
    }
  }
  return {};
}

// Serves every stream the session accepts: reads to the end, then writes
// back what it read and closes.
class Echo {
 public:
  // The acceptor loops until AcceptStream fails, which happens once the session is closed; each
  // accepted stream gets its own worker, so a slow stream never holds up the others.
  explicit Echo(Session& session) : session_(session) {
    acceptor_ = std::thread([this, &session] {
      for (;;) {
        auto stream = session.AcceptStream(Context::Background());
        if (!stream) return;
        // mu_ guards workers_ while the acceptor adds to it; the destructor reads workers_ only
        // after the acceptor has been joined, so it needs no lock there.
        std::lock_guard lock(mu_);
        // Errors are the opener's to see: tests end sessions under it.
        workers_.emplace_back([s = *stream] {
          std::string got;
          std::vector<char> buf(32 * 1024);
          for (;;) {
            auto n = s->Read(buf);
            // Any error other than end of stream leaves without echoing anything; end of stream
            // means the opener has closed its direction, and only then is the collected data sent
            // back.
            if (!n && !n.error().Is(kEOF)) return;
            if (!n) break;
            got.append(buf.data(), *n);
          }
          // The stream is closed only after a successful write, so the opener reads the echo
          // followed by end of stream.
          if (s->Write(got)) (void)s->Close();
        });
      }
    });
  }
  // Closes the session, which ends the acceptor (also when a test stops
  // early on a failed assertion).
  ~Echo() {
    (void)session_.Close();
    acceptor_.join();
    // Workers are joined only after the acceptor has ended, so none can be added while this loop
    // runs.
    for (auto& w : workers_)
      w.join();
  }

 private:
  Session& session_;
  std::mutex mu_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// SetUp puts a client session on one end and a server session on the other, both built from
// config_; a test may change config_ and rebuild the sessions itself.
class YamuxSession : public testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    auto [a, b] = Connect(GetParam());
    ASSERT_TRUE(a && b);
    auto c = Session::Client(a, config_);
    auto s = Session::Server(b, config_);
    ASSERT_TRUE(c && s);
    client_ = std::move(*c);
    server_ = std::move(*s);
  }

  // Each session may already be null, because SetUp can fail and a test can reset one, so each is
  // closed only if it is present.
  void TearDown() override {
    if (client_) (void)client_->Close();
    if (server_) (void)server_->Close();
  }

  // Opens a stream on `from`, sends `data`, closes, and checks the echo.
  static void RoundTrip(Session& from, const std::string& data) {
    // Within() gives the open 10 s, so a session that cannot open a stream fails the round trip
    // instead of hanging.
    auto stream = from.OpenStream(Within());
    ASSERT_TRUE(stream) << stream.error().Message();
    // Writing and reading at once: the echo only answers after our FIN, and
    // what it sends back must not wait for us to finish writing.
    std::thread writer([&] {
      EXPECT_TRUE((*stream)->Write(data));
      EXPECT_TRUE((*stream)->Close());
    });
    // ReadAll returns once the echo closes its side, which Echo does only after it has read
    // everything up to our Close.
    std::string back = ReadAll(**stream);
    writer.join();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "stream " << (*stream)->StreamID() << " came back altered";
  }

  Config config_;
  std::unique_ptr<Session> client_;
  std::unique_ptr<Session> server_;
};

TEST_P(YamuxSession, ManyConcurrentStreamsInBothDirectionsArriveIntact) {
  // The echoes are held in optionals so they can be destroyed explicitly at the end, after the
  // sessions have been closed.
  std::optional<Echo> client_echo(std::in_place, *client_);
  std::optional<Echo> server_echo(std::in_place, *server_);
  // Sizes around the window and frame limits, one well past several windows.
  const std::vector<std::size_t> sizes = {0,          1,          65535,          65536,  65537,
                                          128 * 1024, 256 * 1024, 256 * 1024 + 1, 3 << 20};
  std::vector<std::thread> users;
  // Two streams per size: even i open from the client, odd i from the server, and i also varies
  // the pattern; for example i = 5 opens from the server with sizes[2], 65535 bytes.
  for (std::size_t i = 0; i < 2 * sizes.size(); ++i) {
    Session& from = i % 2 == 0 ? *client_ : *server_;
    std::size_t size = sizes[i / 2];
    users.emplace_back([&from, size, i] { RoundTrip(from, Pattern(size, i)); });
  }
  for (auto& u : users)
    u.join();
  (void)client_->Close();
  ASSERT_TRUE(server_->Done().WaitFor(10s));
  // The echoes are destroyed only after both sessions have ended, so each destructor's Close and
  // joins find AcceptStream already failing.
  client_echo.reset();
  server_echo.reset();
}

TEST_P(YamuxSession, StreamIdentifiersAreOddForTheClientAndEvenForTheServer) {
  // An Echo on each side accepts the streams the other side opens, so opened streams do not pile
  // up unaccepted.
  Echo client_echo(*client_);
  Echo server_echo(*server_);
  for (int i = 0; i < 3; ++i) {
    auto c = client_->OpenStream(Within());
    auto s = server_->OpenStream(Within());
    ASSERT_TRUE(c && s);
    // Each side counts its own streams from its own start: for i = 2 the client's id is 5 and the
    // server's is 6.
    EXPECT_EQ((*c)->StreamID(), 2u * i + 1);
    EXPECT_EQ((*s)->StreamID(), 2u * i + 2);
  }
}

TEST_P(YamuxSession, HalfCloseEndsOnlyTheClosingSidesDirection) {
  // Both orders run on the same pair of sessions; each pass opens a new stream.
  for (bool opener_closes_first : {true, false}) {
    SCOPED_TRACE(opener_closes_first ? "opener closes first" : "acceptor closes first");
    auto opened = client_->OpenStream(Within());
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->Write("hello"));  // the peer learns of the stream
    auto accepted = server_->AcceptStream(Within());
    ASSERT_TRUE(accepted);
    transport::Stream& first = opener_closes_first ? **opened : **accepted;
    transport::Stream& second = opener_closes_first ? **accepted : **opened;

    ASSERT_TRUE(first.Write("request body of unknown length"));
    ASSERT_TRUE(first.Close());
    // Close is idempotent: the second call succeeds, and the write after it fails with
    // kStreamClosed.
    EXPECT_TRUE(first.Close()) << "a second Close does nothing";
    auto late = first.Write("x");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(kStreamClosed));

    std::string got = ReadAll(second);
    // The acceptor has not read the opener's "hello" yet.
    EXPECT_EQ(got, opener_closes_first ? "hellorequest body of unknown length"
                                       : "request body of unknown length");
    // The side that closed first still reads everything the other sends.
    std::string reply = Pattern(600 * 1024, 7);
    std::thread writer([&] {
      EXPECT_TRUE(second.Write(reply));
      EXPECT_TRUE(second.Close());
    });
    std::string back = ReadAll(first);
    writer.join();
    // When the acceptor closes first, first is the accepted end, and the opener's unread "hello"
    // comes ahead of the reply; when the opener closes first, "hello" went the other way and was
    // already part of got.
    EXPECT_TRUE(back == (opener_closes_first ? "" : "hello") + reply);
    char c;
    auto again = first.Read({&c, 1});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kEOF)) << "end of stream stays end of stream";
  }
  // Polled because the removal from each session's table happens asynchronously once both
  // directions have ended.
  EXPECT_TRUE(support::Eventually([&] {
    return client_->NumStreams() == 0 && server_->NumStreams() == 0;
  })) << "streams finished in both directions leave the tables";
}

TEST_P(YamuxSession, ResetFailsBothEndsAtOnce) {
  auto opened = client_->OpenStream(Within());
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Write("unread data"));
  auto accepted = server_->AcceptStream(Within());
  ASSERT_TRUE(accepted);
  std::thread blocked_reader([&] {
    // Waits for data that will never come, until the reset arrives.
    char buf[64];
    // total may count at most the 11 bytes of "unread data", if they arrive before the reset;
    // after that the read must fail with kStreamReset.
    std::size_t total = 0;
    for (;;) {
      auto n = (*accepted)->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(kStreamReset)) << n.error().Message();
        break;
      }
      total += *n;
    }
    EXPECT_LE(total, 11u);
  });
  (*opened)->Reset();
  blocked_reader.join();
  auto w = (*accepted)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kStreamReset));
  char c;
  auto r = (*opened)->Read({&c, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kStreamReset));
  EXPECT_TRUE((*opened)->Close()) << "closing a reset stream does nothing";
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_FALSE(server_->IsClosed());
}

TEST_P(YamuxSession, SlowReaderHoldsTheWriterAtOneWindow) {
  auto opened = client_->OpenStream(Within());
  ASSERT_TRUE(opened);
  // 1 MiB, far more than one window, so the writer has to wait for window updates.
  const std::string data = Pattern(1 << 20, 3);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE((*opened)->Write(data));
    written = true;
  });
  auto accepted = server_->AcceptStream(Within());
  ASSERT_TRUE(accepted);
  // Nobody reads yet: the writer must stop once a window is in flight.
  // Read just under half a window: still no window update, still blocked.
  std::string got(128 * 1024 - 1, '\0');
  ASSERT_TRUE(ReadFull(**accepted, got));
  // A ping round trip both proves that the session still works while a stream is blocked and gives
  // the writer time to run past the window if it were going to.
  ASSERT_TRUE(client_->Ping()) << "the session itself stays responsive";
  EXPECT_FALSE(written) << "the writer ran past the window of a reader that did not read";
  std::string rest(data.size() - got.size(), '\0');
  ASSERT_TRUE(ReadFull(**accepted, rest));
  writer.join();
  EXPECT_TRUE(got + rest == data);
}

TEST_P(YamuxSession, CloseWakesEveryBlockedCallerAndFiresDoneOnce) {
  auto blocked_write_stream = client_->OpenStream(Within());
  auto blocked_read_stream = client_->OpenStream(Within());
  ASSERT_TRUE(blocked_write_stream && blocked_read_stream);

  // A closed session must report kSessionShutdown and never kEOF, so callers can tell a lost
  // connection from an orderly end.
  auto expect_shutdown = [](const Error& e) {
    EXPECT_TRUE(e.Is(kSessionShutdown)) << e.Message();
    EXPECT_FALSE(e.Is(kEOF)) << "a dropped session must not look like a clean end of stream";
  };
  std::vector<std::thread> blocked;
  blocked.emplace_back([&] {
    // Two windows: the second never gets credit, nobody reads.
    auto w = (*blocked_write_stream)->Write(std::string(512 * 1024, 'w'));
    ASSERT_FALSE(w);
    expect_shutdown(w.error());
  });
  blocked.emplace_back([&] {
    char buf[16];
    auto r = (*blocked_read_stream)->Read(buf);
    ASSERT_FALSE(r);
    expect_shutdown(r.error());
  });
  blocked.emplace_back([&] {
    auto a = client_->AcceptStream(Context::Background());
    ASSERT_FALSE(a);
    expect_shutdown(a.error());
  });
  // fired counts how often the Done waiter wakes; it must be exactly once despite two Close calls.
  std::atomic<int> fired{0};
  blocked.emplace_back([&] {
    client_->Done().Wait();
    ++fired;
  });

  // The writer has spent its window once the server holds it buffered.
  ASSERT_TRUE(support::Eventually([&] { return server_->NumStreams() == 2; }));
  // Both Close calls succeed; the second must not fire Done or fail anything again.
  ASSERT_TRUE(client_->Close());
  ASSERT_TRUE(client_->Close());
  for (auto& t : blocked)
    t.join();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(client_->IsClosed());
  ASSERT_TRUE(client_->Err());
  EXPECT_TRUE(client_->Err()->Is(kSessionShutdown));
  // Opening after the close fails with kSessionShutdown as well.
  auto open = client_->OpenStream(Within());
  ASSERT_FALSE(open);
  expect_shutdown(open.error());
  // The peer sees its byte stream end and ends too.
  EXPECT_TRUE(server_->Done().WaitFor(10s));
}

TEST_P(YamuxSession, GoAwayRefusesNewStreamsAndKeepsOpenOnes) {
  auto before = client_->OpenStream(Within());
  ASSERT_TRUE(before);
  auto accepted = server_->AcceptStream(Within());
  ASSERT_TRUE(accepted);
  // GoAway from the server refuses streams the client opens after it, but streams already open
  // stay usable in both directions.
  ASSERT_TRUE(server_->GoAway());
  Result<std::shared_ptr<Stream>> after = Fail(Error("not tried"));
  // Polled because the client learns of the GoAway only once the frame arrives, and until then
  // OpenStream can still succeed.
  ASSERT_TRUE(support::Eventually([&] {
    after = client_->OpenStream(Within());
    return !after && after.error().Is(kRemoteGoAway);
  }));
  ASSERT_TRUE((*before)->Write("still here"));
  ASSERT_TRUE((*before)->Close());
  EXPECT_EQ(ReadAll(**accepted), "still here");
  ASSERT_TRUE((*accepted)->Write("and answering"));
  ASSERT_TRUE((*accepted)->Close());
  EXPECT_EQ(ReadAll(**before), "and answering");
}

TEST_P(YamuxSession, StreamsBeyondTheBacklogAreReset) {
  // TearDown closes the sessions SetUp built; new ones then replace them with a server backlog of
  // 2.
  TearDown();
  config_.accept_backlog = 2;
  auto [a, b] = Connect(GetParam());
  auto server = Session::Server(b, config_);
  auto client = Session::Client(a, {});  // its own backlog lets it open more
  ASSERT_TRUE(server && client);
  client_ = std::move(*client);
  server_ = std::move(*server);

  std::vector<std::shared_ptr<Stream>> streams;
  // OpenStream succeeds for all three: the third stream is refused only afterwards, by the reset
  // the server sends when its backlog of two is full.
  for (int i = 0; i < 3; ++i) {
    auto s = client_->OpenStream(Within());
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  char c;
  // A one-byte read on the third stream fails with kStreamReset once the server's reset arrives.
  auto refused = streams[2]->Read({&c, 1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kStreamReset)) << refused.error().Message();
  // The first two wait in the backlog and work once accepted.
  Echo echo(*server_);
  // The Echo exists only now, so streams 0 and 1 have waited unaccepted in the backlog until here.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(streams[i]->Write("queued"));
    ASSERT_TRUE(streams[i]->Close());
    EXPECT_EQ(ReadAll(*streams[i]), "queued");
  }
}

TEST_P(YamuxSession, PingIsAnswered) {
  // The client's Ping returns a round-trip time, and the server's ping must be answered as well,
  // so both directions are checked.
  auto rtt = client_->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_TRUE(server_->Ping());
}

TEST_P(YamuxSession, DroppingAStreamClosesItsDirection) {
  {
    auto opened = client_->OpenStream(Within());
    ASSERT_TRUE(opened);
    // The stream goes out of scope right after this write, and dropping it must close its
    // direction: the reader gets the data and then end of stream.
    ASSERT_TRUE((*opened)->Write("last words"));
  }
  auto accepted = server_->AcceptStream(Within());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ReadAll(**accepted), "last words");
}

TEST_P(YamuxSession, PeerLosingItsByteStreamEndsTheSession) {
  auto opened = client_->OpenStream(Within());
  ASSERT_TRUE(opened);
  // The reset destroys the server session, which closes it and ends the byte stream under the
  // client.
  server_.reset();  // destroying a session closes it
  ASSERT_TRUE(client_->Done().WaitFor(10s));
  char c;
  // The client's open stream fails with kSessionShutdown, not end of stream, once its session has
  // ended.
  auto r = (*opened)->Read({&c, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kSessionShutdown)) << r.error().Message();
}

// Each TEST_P runs once per carrier, with CarrierName's result as the suffix, for example
// Carriers/YamuxSession.PingIsAnswered/TCP.
INSTANTIATE_TEST_SUITE_P(Carriers, YamuxSession,
                         testing::Values(Carrier::kPipe, Carrier::kSocketPair, Carrier::kTCP),
                         CarrierName);

TEST(YamuxConfig, RefusesSettingsItCannotWorkWith) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  // Each case changes exactly one setting from the default Config, so the refusal can only come
  // from that setting.
  const Case cases[] = {
      {"no backlog", [](Config& c) { c.accept_backlog = 0; }},
      {"window below the initial one", [](Config& c) { c.max_stream_window = 1024; }},
      {"zero keep-alive interval", [](Config& c) { c.keep_alive_interval = 0ms; }},
      {"zero write time-out", [](Config& c) { c.connection_write_timeout = 0ms; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config config;
    tc.change(config);
    // Each case gets its own pipe; Client must refuse the config with an error whose message
    // contains "yamux: ".
    auto [a, b] = MakePipe();
    auto s = Session::Client(a, config);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("yamux: "), std::string::npos) << s.error().Message();
  }
}

}  // namespace
}  // namespace vonra::transport::yamux
