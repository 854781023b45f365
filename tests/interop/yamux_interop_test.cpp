// Our yamux against the reference Go implementation (the test peer in
// yamuxpeer/, built from Debian's package), in both roles over loopback TCP.
#include <gtest/gtest.h>

#include <cinttypes>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "support/stream_data.h"
#include "transport/tcp.h"
#include "transport/yamux/session.h"

namespace vonra::transport::yamux {
namespace {

using support::Fnv64a;
using support::Pattern;
using support::ReadAll;

using namespace std::chrono_literals;

// Every step defaults to a 20-second limit, which is long enough for the multi-megabyte echoes.
Context Within(std::chrono::milliseconds d = 20s) {
  return Context::Background().WithTimeout(d);
}

enum class OurRole { kClient, kServer };

// The test parameter is our role; the peer is always given the opposite one.
class YamuxInterop : public testing::TestWithParam<OurRole> {
 protected:
  void SetUp() override {
    const std::string peer = VONRA_YAMUXPEER;
    if (peer.empty() || !std::filesystem::exists(peer)) {
      GTEST_SKIP() << "the Go test peer was not built (is Go installed?)";
    }
    // We always listen on TCP and the peer always dials. The yamux role is chosen separately from
    // which side connects.
    auto listener = TCPListener::Listen();
    ASSERT_TRUE(listener) << listener.error().Message();
    const bool we_are_client = GetParam() == OurRole::kClient;
    process::Command cmd;
    cmd.name = peer;
    cmd.args = {"-addr", fmt::format("127.0.0.1:{}", (*listener)->Port()), "-role",
                we_are_client ? "server" : "client"};
    // The 2-minute limit bounds the peer process. The cancel function is kept so that TearDown and
    // SessionEndsWhenThePeerGoesAway can end it early.
    auto [ctx, cancel] = Context::Background().WithTimeout(2min).WithCancel();
    cancel_peer_ = cancel;
    // process::Run blocks until the peer exits, so it runs on its own thread and its result is
    // saved for TearDown to print.
    peer_ = std::thread([this, cmd, ctx = ctx] { peer_result_ = process::Run(cmd, ctx); });
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn) << conn.error().Message();
    auto session = we_are_client ? Session::Client(*conn) : Session::Server(*conn);
    ASSERT_TRUE(session);
    session_ = std::move(*session);
  }

  void TearDown() override {
    // Closing our session is what lets the peer finish on its own.
    if (session_) (void)session_->Close();
    if (peer_.joinable()) {
      // The peer ends with the session; give it a moment, then make sure.
      std::thread stopper([this] {
        if (!peer_done_.WaitFor(10s)) cancel_peer_();
      });
      peer_.join();
      // This is fired only after the peer has exited, so a peer that ends in time wakes the
      // stopper before it can cancel.
      peer_done_.Fire();
      stopper.join();
      if (HasFailure()) std::cerr << "peer output:\n" << peer_result_.output << "\n";
    }
  }

  // Opens a stream whose first line is `command` for the peer.
  std::shared_ptr<Stream> Send(std::string_view command) {
    // The peer reads the first line of each stream it accepts as its command.
    auto s = session_->OpenStream(Within());
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    EXPECT_TRUE((*s)->Write(std::string(command) + "\n"));
    return *s;
  }

  std::unique_ptr<Session> session_;
  std::thread peer_;
  process::RunResult peer_result_;
  // A throwaway cancel function, so cancel_peer_ always holds something callable until SetUp
  // replaces it.
  CancelFunc cancel_peer_ = Context::Background().WithCancel().second;
  Signal peer_done_;
};

TEST_P(YamuxInterop, ManyConcurrentEchoStreamsComeBackIntact) {
  const std::vector<std::size_t> sizes = {0, 1, 4096, 65536, 262144, 262145, 1 << 20, 3 << 20};
  std::vector<std::thread> users;
  // There are 16 streams in total: each size is used twice, with a different pattern seed each
  // time.
  for (std::size_t i = 0; i < 2 * sizes.size(); ++i) {
    users.emplace_back([this, i, size = sizes[i % sizes.size()]] {
      auto s = Send("echo");
      ASSERT_TRUE(s);
      std::string data = Pattern(size, static_cast<std::uint32_t>(i));
      std::thread writer([&] {
        EXPECT_TRUE(s->Write(data));
        EXPECT_TRUE(s->Close());
      });
      std::string back = ReadAll(*s);
      writer.join();
      EXPECT_EQ(back.size(), data.size());
      // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch prints only the stream ID and not
      // megabytes of data.
      EXPECT_TRUE(back == data) << "stream " << s->StreamID();
    });
  }
  for (auto& u : users)
    u.join();
}

TEST_P(YamuxInterop, PeerThatClosesFirstStillReceivesEverything) {
  auto s = Send("upload");
  ASSERT_TRUE(s);
  // The peer ends its direction at once; ours stays open.
  EXPECT_EQ(ReadAll(*s), "");
  std::string data = Pattern(700 * 1024, 42);
  ASSERT_TRUE(s->Write(data));
  ASSERT_TRUE(s->Close());
  // The peer reports what it received on a stream of its own.
  auto report = session_->AcceptStream(Within());
  ASSERT_TRUE(report) << report.error().Message();
  // The report is a 16-digit hex FNV-64a hash followed by the byte count, both computed by the
  // peer on what it received.
  EXPECT_EQ(ReadAll(**report), fmt::format("fnv64a {:016x} {}\n", Fnv64a(data), data.size()));
}

TEST_P(YamuxInterop, StreamsThePeerOpensAreAcceptedAndServed) {
  std::vector<std::thread> workers;
  // Only the acceptor thread appends to workers until it is joined, and the workers are joined
  // after that. AcceptStream fails once the session is closed, which ends the loop.
  std::thread acceptor([&] {
    for (;;) {
      auto s = session_->AcceptStream(Context::Background());
      if (!s) return;
      workers.emplace_back([s = *s] {
        std::string got = ReadAll(*s);
        EXPECT_TRUE(s->Write(got));
        auto closed = s->Close();
        EXPECT_TRUE(closed) << closed.error().Message();
      });
    }
  });
  auto s = Send("open 12 300000");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  // The peer answers "ok" on the command stream once the streams it opened have been served.
  EXPECT_EQ(ReadAll(*s), "ok\n");
  (void)session_->Close();
  acceptor.join();
  for (auto& w : workers)
    w.join();
}

TEST_P(YamuxInterop, PingsAreAnsweredBothWays) {
  // The Ping call checks the peer's answers to our pings; the "ping" command asks the peer to ping
  // us.
  auto rtt = session_->Ping();
  ASSERT_TRUE(rtt) << rtt.error().Message();
  auto s = Send("ping");
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(*s), "ok\n");
}

TEST_P(YamuxInterop, GoAwayFromThePeerStopsNewStreams) {
  auto s = Send("goaway");
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(*s), "ok\n");
  // After the peer's GoAway, opening new streams fails with kRemoteGoAway while the session itself
  // stays open.
  auto refused = session_->OpenStream(Within());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kRemoteGoAway)) << refused.error().Message();
  EXPECT_FALSE(session_->IsClosed());
}

TEST_P(YamuxInterop, SessionEndsWhenThePeerGoesAway) {
  // Cancelling kills the peer process, so the session sees its transport end and fires Done.
  cancel_peer_();
  ASSERT_TRUE(session_->Done().WaitFor(20s));
  auto open = session_->OpenStream(Within());
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(kSessionShutdown));
}

// This gives the two instances readable names instead of numeric suffixes.
INSTANTIATE_TEST_SUITE_P(Roles, YamuxInterop, testing::Values(OurRole::kClient, OurRole::kServer),
                         [](const testing::TestParamInfo<OurRole>& info) {
                           return info.param == OurRole::kClient ? "WeAreClient" : "WeAreServer";
                         });

}  // namespace
}  // namespace vonra::transport::yamux
