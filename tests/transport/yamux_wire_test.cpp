// One of our sessions against a hand-driven peer that reads and writes raw
// frames, to check what crosses the wire byte for byte and how the session
// copes with peers that misbehave or go quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "support/poll.h"
#include "support/stream_data.h"
#include "support/system.h"
#include "transport/pipe.h"
#include "transport/tcp.h"
#include "transport/yamux/frame.h"
#include "transport/yamux/session.h"

namespace vonra::transport::yamux {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests runs against this deadline, ten seconds unless a shorter one is
// passed, so a session that never answers fails the test instead of hanging it.
Context Within(std::chrono::milliseconds d = 10s) {
  return Context::Background().WithTimeout(d);
}

struct Frame {
  Header h;
  std::string payload;
};

// Used as the failure message of each header check, so a mismatch shows the whole header and not
// only the field that differed.
std::string Describe(const Frame& f) {
  return fmt::format("type {} flags {} stream {} length {}", f.h.type, f.h.flags, f.h.stream_id,
                     f.h.length);
}

// Two lower-case hex digits per byte, so encoded frames compare as readable strings and a
// difference points at the byte where it starts.
std::string Bytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    out += fmt::format("{:02x}", c);
  return out;
}

// The far end of a socket pair, driven by hand. A thread collects the
// frames our session sends; pings are answered when `answer_pings` is set.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<SocketStream> conn, bool answer_pings = false)
      : conn_(std::move(conn)), answer_pings_(answer_pings) {
    // The reader starts in the constructor, and Start builds the peer before the session, so no
    // frame the session sends first is missed.
    reader_ = std::thread([this] { loop(); });
  }
  ~RawPeer() {
    // Aborting first makes the reader's blocked read and any background write fail. That is what
    // lets the joins below return; joining before the abort would hang.
    conn_->Abort();
    reader_.join();
    for (auto& t : senders_)
      t.join();
  }

  void Send(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            std::string_view payload = {}) {
    // The length is passed apart from the payload because for pings and go-aways it carries a
    // value, not a byte count.
    SendRaw(EncodeFrame(type, flags, id, length, payload));
  }
  // ASSERT in a void helper returns only from the helper, not from the test, though the failure is
  // still recorded.
  void SendRaw(std::string_view bytes) { ASSERT_TRUE(conn_->Write(bytes)); }
  // For a frame the session may stop reading part-way: the write can then
  // only end when the peer is torn down.
  void SendInBackground(std::string bytes) {
    // Each such thread is joined by the destructor after the abort, which is what ends a write the
    // session has stopped reading.
    senders_.emplace_back([this, bytes = std::move(bytes)] { (void)conn_->Write(bytes); });
  }

  // The next frame other than a ping, or nothing once `wait` has passed or
  // the session closed the byte stream.
  std::optional<Frame> Next(std::chrono::milliseconds wait = 5s) {
    auto f = frames_.Recv(Within(wait));
    if (!f) return std::nullopt;
    return *f;
  }
  // True once our session has ended its side of the byte stream.
  bool Ended(std::chrono::milliseconds wait = 5s) { return ended_.WaitFor(wait); }
  // The counter is atomic because the reader thread increments it while the test thread polls it.
  int Pings() const { return pings_; }

 private:
  // Only data frames are followed by a payload; in every other type the length field holds a
  // value, so just the header is read.
  void loop() {
    for (;;) {
      Frame f;
      char raw[kHeaderSize];
      // A failed read ends the loop, whether the session closed its side or the destructor aborted
      // the connection.
      if (!ReadFull(*conn_, raw)) break;
      f.h = DecodeHeader(raw);
      if (f.h.type == static_cast<std::uint8_t>(FrameType::kData)) {
        // For the window tests this allocates a whole kInitialWindow of payload before reading it.
        f.payload.resize(f.h.length);
        if (!ReadFull(*conn_, f.payload)) break;
      }
      // Only ping requests are counted and kept out of frames_. A ping ACK from the session,
      // answering one the test sent, still reaches frames_, so tests can expect it.
      if (f.h.type == static_cast<std::uint8_t>(FrameType::kPing) && (f.h.flags & kFlagSYN)) {
        ++pings_;
        if (answer_pings_)
          (void)conn_->Write(EncodeFrame(FrameType::kPing, kFlagACK, 0, f.h.length));
        continue;
      }
      frames_.Send(std::move(f));
    }
    // Both run only after reads on the connection have failed.
    frames_.Close();
    ended_.Fire();
  }

  std::shared_ptr<SocketStream> conn_;
  const bool answer_pings_;
  // A deep buffer keeps the reader from blocking on a test that is not yet draining frames, for
  // example while a whole window of data arrives.
  Chan<Frame> frames_{1 << 16};
  Signal ended_;
  std::atomic<int> pings_{0};
  std::thread reader_;
  std::vector<std::thread> senders_;
};

// With keep-alive off the session sends nothing unasked. A peer that does not answer pings then
// cannot cause a keep-alive time-out in the middle of a test.
Config Quiet() {
  Config c;
  c.keep_alive = false;
  return c;
}

struct Rig {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

// EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
// value.
Rig Start(bool client, Config config = Quiet(), bool answer_pings = false) {
  auto pair = SocketPair();
  EXPECT_TRUE(pair);
  Rig rig;
  rig.peer = std::make_unique<RawPeer>(pair->second, answer_pings);
  auto s = client ? Session::Client(pair->first, config) : Session::Server(pair->first, config);
  EXPECT_TRUE(s);
  rig.session = std::move(*s);
  return rig;
}

// The version field is expected to be 0 on every frame the session sends.
void ExpectFrame(RawPeer& peer, FrameType type, std::uint16_t flags, std::uint32_t id,
                 std::uint32_t length) {
  auto f = peer.Next();
  ASSERT_TRUE(f) << "no frame arrived";
  EXPECT_EQ(f->h.version, 0);
  EXPECT_EQ(f->h.type, static_cast<std::uint8_t>(type)) << Describe(*f);
  EXPECT_EQ(f->h.flags, flags) << Describe(*f);
  EXPECT_EQ(f->h.stream_id, id) << Describe(*f);
  EXPECT_EQ(f->h.length, length) << Describe(*f);
}

// Each expected string is the header's bytes in hex followed by the payload's. The decoded header
// has the top bit of both 32-bit fields set, showing they are read unsigned and most significant
// byte first.
TEST(YamuxWire, HeaderLayoutIsBigEndianTwelveBytes) {
  EXPECT_EQ(Bytes(EncodeFrame(FrameType::kWindowUpdate, kFlagSYN, 1, 0)),
            "000100010000000100000000");
  EXPECT_EQ(Bytes(EncodeFrame(FrameType::kData, kFlagFIN | kFlagACK, 0x01020304, 3, "abc")),
            "00000006010203040000000361"
            "6263");
  EXPECT_EQ(Bytes(EncodeFrame(FrameType::kGoAway, 0, 0, 1)), "000300000000000000000001");
  Header h = DecodeHeader("\x00\x02\x00\x02\xff\xff\xff\xfe\x80\x00\x00\x01");
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.flags, kFlagACK);
  EXPECT_EQ(h.stream_id, 0xfffffffeu);
  EXPECT_EQ(h.length, 0x80000001u);
}

TEST(YamuxWire, StreamLifecycleFramesMatchTheReference) {
  // Client: SYN as a window update with delta 0, data, FIN as a window update.
  auto rig = Start(/*client=*/true);
  auto s = rig.session->OpenStream(Within());
  ASSERT_TRUE(s);
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  ASSERT_TRUE((*s)->Write("hi"));
  auto data = rig.peer->Next();
  ASSERT_TRUE(data);
  // The received frame is encoded again and compared with the expected encoding, so flags, id,
  // length and payload are all checked in one comparison.
  EXPECT_EQ(Bytes(EncodeFrame(FrameType::kData, 0, 1, 2, "hi")),
            Bytes(EncodeFrame(FrameType::kData, data->h.flags, data->h.stream_id, data->h.length,
                              data->payload)));
  // Close ends only our direction, and it goes out as a FIN window update rather than a data
  // frame.
  ASSERT_TRUE((*s)->Close());
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagFIN, 1, 0);

  // Server: a stream the peer opens is acknowledged when accepted.
  auto srv = Start(/*client=*/false);
  srv.peer->Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  auto accepted = srv.session->AcceptStream(Within());
  ASSERT_TRUE(accepted);
  ExpectFrame(*srv.peer, FrameType::kWindowUpdate, kFlagACK, 1, 0);
  (*accepted)->Reset();
  ExpectFrame(*srv.peer, FrameType::kWindowUpdate, kFlagRST, 1, 0);
  // The server's first own stream is 2, while the client's first stream above was 1, so each side
  // draws ids from its own range.
  auto own = srv.session->OpenStream(Within());
  ASSERT_TRUE(own);
  ExpectFrame(*srv.peer, FrameType::kWindowUpdate, kFlagSYN, 2, 0);
}

TEST(YamuxWire, FlagsAreTakenFromDataAndWindowUpdateFramesAlike) {
  // Each flag must work on both frame types, so the whole sequence runs once per carrier with a
  // fresh rig.
  for (FrameType carrier : {FrameType::kData, FrameType::kWindowUpdate}) {
    SCOPED_TRACE(carrier == FrameType::kData ? "on data frames" : "on window updates");
    auto rig = Start(/*client=*/false);
    // SYN opens, FIN ends the peer's direction.
    rig.peer->Send(carrier, kFlagSYN, 1, 0);
    auto a = rig.session->AcceptStream(Within());
    ASSERT_TRUE(a);
    rig.peer->Send(FrameType::kData, 0, 1, 4, "body");
    rig.peer->Send(carrier, kFlagFIN, 1, 0);
    // The FIN is sent after the data, so EOF must come only once all four bytes have been read.
    std::string got(4, '\0');
    ASSERT_TRUE(ReadFull(**a, got));
    EXPECT_EQ(got, "body");
    char c;
    auto eof = (*a)->Read({&c, 1});
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(kEOF));

    // RST resets a stream.
    rig.peer->Send(carrier, kFlagSYN, 3, 0);
    auto b = rig.session->AcceptStream(Within());
    ASSERT_TRUE(b);
    rig.peer->Send(carrier, kFlagRST, 3, 0);
    auto reset = (*b)->Read({&c, 1});
    ASSERT_FALSE(reset);
    EXPECT_TRUE(reset.error().Is(kStreamReset));

    // ACK answers a stream we opened; data may ride with it.
    auto own = rig.session->OpenStream(Within());
    ASSERT_TRUE(own);
    // The ACK, two bytes of data and a FIN arrive together in one data frame.
    rig.peer->Send(FrameType::kData, kFlagACK | kFlagFIN, (*own)->StreamID(), 2, "ok");
    std::string two(2, '\0');
    ASSERT_TRUE(ReadFull(**own, two));
    EXPECT_EQ(two, "ok");
    // None of these flag uses counts as a protocol error, so the session stays open.
    EXPECT_FALSE(rig.session->IsClosed());
  }
}

TEST(YamuxWire, PingIsAnsweredWithAckEchoingTheOpaqueValue) {
  auto rig = Start(/*client=*/true);
  // The length field carries an opaque value, not a byte count, and the answer must return it
  // unchanged.
  rig.peer->Send(FrameType::kPing, kFlagSYN, 0, 0xdeadbeef);
  ExpectFrame(*rig.peer, FrameType::kPing, kFlagACK, 0, 0xdeadbeef);
}

TEST(YamuxWire, ReceiverSendsWindowUpdateOnceHalfTheWindowIsConsumed) {
  // With window W, reading W/2 - 1 bytes must send no update. The next single byte brings
  // consumption to W/2, and the update's delta is exactly W/2.
  auto rig = Start(/*client=*/false);
  rig.peer->Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  auto s = rig.session->AcceptStream(Within());
  ASSERT_TRUE(s);
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagACK, 1, 0);
  // The whole window at once is allowed.
  rig.peer->Send(FrameType::kData, 0, 1, kInitialWindow, std::string(kInitialWindow, 'd'));
  std::string part(kInitialWindow / 2 - 1, '\0');
  ASSERT_TRUE(ReadFull(**s, part));
  // Fifty milliseconds of silence is taken as "no update sent".
  EXPECT_FALSE(rig.peer->Next(50ms)) << "update sent before half the window was consumed";
  char one;
  ASSERT_TRUE(ReadFull(**s, {&one, 1}));
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, 0, 1, kInitialWindow / 2);
}

TEST(YamuxWire, SenderStopsAtThePeersWindowUntilItGrows) {
  auto rig = Start(/*client=*/true);
  auto s = rig.session->OpenStream(Within());
  ASSERT_TRUE(s);
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  // The write is W + 1000 bytes and runs on its own thread because Write blocks once the window is
  // spent.
  std::thread writer([&] { EXPECT_TRUE((*s)->Write(std::string(kInitialWindow + 1000, 'x'))); });
  std::size_t received = 0;
  // The window may be split over several data frames, so payload sizes are summed until W bytes
  // have arrived.
  while (received < kInitialWindow) {
    auto f = rig.peer->Next();
    ASSERT_TRUE(f);
    received += f->payload.size();
  }
  EXPECT_EQ(received, kInitialWindow);
  EXPECT_FALSE(rig.peer->Next(50ms)) << "data sent beyond the window";
  // A delta of 1000 on an ACK window update lets exactly the remaining 1000 bytes through; here
  // they are expected in one frame.
  rig.peer->Send(FrameType::kWindowUpdate, kFlagACK, 1, 1000);
  auto rest = rig.peer->Next();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->payload.size(), 1000u);
  // Joined only after the last bytes arrived, since the write returns only once all of it has been
  // sent.
  writer.join();
}

TEST(YamuxWire, MalformedInputEndsTheSessionWithAProtocolErrorGoAway) {
  struct Case {
    const char* name;
    bool client;
    std::function<void(RawPeer&)> send;
  };
  // Each case comes from a fresh rig. In the wrong-side case the client session receives a SYN on
  // id 1, an id from its own range.
  const Case cases[] = {
      {"unknown version", true,
       [](RawPeer& p) {
         p.SendRaw(std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12));
       }},
      {"unknown type", true,
       [](RawPeer& p) {
         p.SendRaw(std::string("\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
       }},
      {"data beyond the window", false,
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
         // The frame claims one byte more than the window. It is written in the background so this
         // lambda returns and the test can go on to wait for the go-away.
         p.SendInBackground(EncodeFrame(FrameType::kData, 0, 1, kInitialWindow + 1,
                                        std::string(kInitialWindow + 1, 'z')));
       }},
      {"duplicate stream", false,
       [](RawPeer& p) {
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
         // A second SYN for id 1 while that stream is still open.
         p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
       }},
      {"stream id of the wrong side", true,
       [](RawPeer& p) { p.Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0); }},
      {"second FIN", false,
       [](RawPeer& p) {
         // The first frame opens the stream and ends the peer's direction at once, so the FIN that
         // follows is a second one.
         p.Send(FrameType::kWindowUpdate, kFlagSYN | kFlagFIN, 1, 0);
         p.Send(FrameType::kWindowUpdate, kFlagFIN, 1, 0);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rig = Start(tc.client);
    tc.send(*rig.peer);
    std::optional<Frame> goaway;
    // Frames before the go-away, such as the ACK of a stream, are skipped. Next returning empty on
    // time-out or close ends the loop.
    while (auto f = rig.peer->Next()) {
      if (f->h.type == static_cast<std::uint8_t>(FrameType::kGoAway)) {
        goaway = f;
        break;
      }
    }
    ASSERT_TRUE(goaway);
    // The go-away's length field carries its code.
    EXPECT_EQ(goaway->h.length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
    // After the go-away the session must end, report a protocol error and close the byte stream.
    ASSERT_TRUE(rig.session->Done().WaitFor(5s));
    ASSERT_TRUE(rig.session->Err());
    EXPECT_TRUE(rig.session->Err()->Is(kProtocolError)) << rig.session->Err()->Message();
    EXPECT_TRUE(rig.peer->Ended());
  }
}

TEST(YamuxWire, GoAwayFromThePeer) {
  struct Case {
    GoAwayCode code;
    bool ends_session;
  };
  // A normal go-away only refuses new streams; both error codes end the session with a remote
  // error.
  for (auto tc : {Case{GoAwayCode::kNormal, false}, Case{GoAwayCode::kProtocolError, true},
                  Case{GoAwayCode::kInternalError, true}}) {
    SCOPED_TRACE(static_cast<int>(tc.code));
    auto rig = Start(/*client=*/true);
    auto open = rig.session->OpenStream(Within());
    ASSERT_TRUE(open);
    rig.peer->Send(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(tc.code));
    if (tc.ends_session) {
      ASSERT_TRUE(rig.session->Done().WaitFor(5s));
      EXPECT_TRUE(rig.session->Err()->Is(kRemoteError)) << rig.session->Err()->Message();
      continue;
    }
    // A ping round-trip orders us after the go-away.
    rig.peer->Send(FrameType::kPing, kFlagSYN, 0, 1);
    // The SYN of the stream opened before the go-away is still first in frames_, so it is read
    // before the ping's answer.
    ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagSYN, 1, 0);
    ExpectFrame(*rig.peer, FrameType::kPing, kFlagACK, 0, 1);
    // Once the ping ACK has come, the go-away has been handled, so this open fails at once instead
    // of racing it.
    auto refused = rig.session->OpenStream(Within());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kRemoteGoAway));
    // The stream opened before the go-away keeps working.
    EXPECT_TRUE((*open)->Write("existing streams go on"));
  }
}

TEST(YamuxWire, StreamsBeyondTheBacklogAndAfterOurGoAwayAreReset) {
  Config config = Quiet();
  // A backlog of 1: stream 1 fills it before anything is accepted, so stream 3 is reset at once,
  // its data notwithstanding, and the session lives on.
  config.accept_backlog = 1;
  auto rig = Start(/*client=*/false, config);
  rig.peer->Send(FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  rig.peer->Send(FrameType::kData, kFlagSYN, 3, 5, "extra");
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagRST, 3, 0);
  // Accepting is what sends stream 1's ACK, so that ACK comes after stream 3's RST.
  auto first = rig.session->AcceptStream(Within());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->StreamID(), 1u);
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagACK, 1, 0);

  ASSERT_TRUE(rig.session->GoAway());
  ExpectFrame(*rig.peer, FrameType::kGoAway, 0, 0, 0);
  // After our own go-away, a new peer stream (id 5) is reset instead of queued, and the session
  // still stays open.
  rig.peer->Send(FrameType::kWindowUpdate, kFlagSYN, 5, 0);
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagRST, 5, 0);
  EXPECT_FALSE(rig.session->IsClosed());
}

TEST(YamuxWire, KeepAliveEndsTheSessionOnlyWhenPingsGoUnanswered) {
  Config config;
  // Default config here, not Quiet(), with timings short enough that five pings fit in one
  // Eventually.
  config.keep_alive_interval = 20ms;
  config.ping_timeout = 100ms;
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "peer answers" : "peer is silent");
    auto rig = Start(/*client=*/true, config, answer);
    if (answer) {
      // Five answered pings, each within the time-out, and the session lives.
      EXPECT_TRUE(
          support::Eventually([&] { return rig.peer->Pings() >= 5 || rig.session->IsClosed(); }));
      EXPECT_GE(rig.peer->Pings(), 5);
      EXPECT_FALSE(rig.session->IsClosed());
    } else {
      ASSERT_TRUE(rig.session->Done().WaitFor(10s));
      EXPECT_TRUE(rig.session->Err()->Is(kKeepAliveTimeout)) << rig.session->Err()->Message();
      // Exactly one ping reaches the silent peer: the session waits out the time-out on the first
      // ping instead of sending more.
      EXPECT_EQ(rig.peer->Pings(), 1);
    }
  }
}

TEST(YamuxWire, UnacknowledgedOpenClosesTheWholeSession) {
  Config config = Quiet();
  config.stream_open_timeout = 50ms;
  auto rig = Start(/*client=*/true, config);
  auto acked = rig.session->OpenStream(Within());
  ASSERT_TRUE(acked);
  rig.peer->Send(FrameType::kWindowUpdate, kFlagACK, 1, 0);
  // Only this second stream goes without an ACK. Its 50 ms open time-out ends the whole session,
  // not just the stream.
  auto ignored = rig.session->OpenStream(Within());
  ASSERT_TRUE(ignored);
  ASSERT_TRUE(rig.session->Done().WaitFor(10s));
  EXPECT_TRUE(rig.session->Err()->Is(kStreamOpenTimeout)) << rig.session->Err()->Message();
}

TEST(YamuxWire, PeerThatNeverEndsItsDirectionIsResetAfterTheCloseTimeout) {
  Config config = Quiet();
  // Fifty milliseconds after our FIN, a peer that never sent its own FIN gets the stream reset.
  config.stream_close_timeout = 50ms;
  auto rig = Start(/*client=*/true, config);
  auto s = rig.session->OpenStream(Within());
  ASSERT_TRUE(s);
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagSYN, 1, 0);
  rig.peer->Send(FrameType::kWindowUpdate, kFlagACK, 1, 0);
  ASSERT_TRUE((*s)->Close());
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagFIN, 1, 0);
  // The reset removes the stream from the session, leaving no streams, while the session itself
  // stays open.
  ExpectFrame(*rig.peer, FrameType::kWindowUpdate, kFlagRST, 1, 0);
  char c;
  auto r = (*s)->Read({&c, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kStreamReset));
  EXPECT_FALSE(rig.session->IsClosed());
  EXPECT_EQ(rig.session->NumStreams(), 0u);
}

// A thread of the test's own whose wait the system can show.
class Writer {
 public:
  explicit Writer(std::function<Result<void>()> write)
      : thread_([this, write = std::move(write)] {
          // The thread records its id before the write starts, so Waits() stays false until the
          // thread is running.
          id_ = support::ThisThreadID();
          result_.Send(write());
        }) {}
  ~Writer() { thread_.join(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An id of 0 means the thread has not recorded itself yet.
  bool Waits() const { return id_ != 0 && support::ThreadWaits(id_); }
  // What the write returned, once it has.
  std::optional<vonra::Result<void>> Outcome(std::chrono::milliseconds wait = 10s) {
    auto r = result_.Recv(Within(wait));
    if (!r) return std::nullopt;
    return *r;
  }

 private:
  std::atomic<support::ThreadID> id_{0};
  // One slot, so the thread's Send never blocks even if Outcome is never called.
  Chan<vonra::Result<void>> result_{1};
  std::thread thread_;
};

// The peer stops reading for a while: one stream's write is stuck in the
// byte stream, another's frames wait behind it past the write time-out.
// That write fails and its stream is reset; the stuck one goes through
// once the peer reads again, and the session serves on.
TEST(YamuxWire, WriteThatWaitsBehindAStalledByteStreamFailsAloneAndTheSessionGoesOn) {
  Config config = Quiet();
  config.connection_write_timeout = 200ms;
  // A 16 KiB pipe that is not read fills quickly and stalls every write to the byte stream.
  auto [ours, theirs] = MakePipe(16 * 1024);  // `theirs` is not read for now
  auto session = Session::Client(ours, config);
  ASSERT_TRUE(session);
  auto stuck = (*session)->OpenStream(Within());
  auto behind = (*session)->OpenStream(Within());
  ASSERT_TRUE(stuck && behind);

  // About 200 KiB, far beyond the pipe's 16 KiB, so the write is sure to block part-way.
  const std::string bulk = support::Pattern(200 * 1024);  // far more than the pipe holds
  // The lambda copies the stream's handle, so the writer thread does not depend on the optional
  // holding it.
  Writer writer([&, s = *stuck] { return s->Write(bulk); });
  // Once the writer thread is seen blocked in the system, the stuck stream's frames hold the byte
  // stream.
  ASSERT_TRUE(support::Eventually([&] { return writer.Waits(); }));
  // This write can only queue behind the stuck one, and it fails after the 200 ms connection write
  // time-out.
  auto w = (*behind)->Write("queued behind");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kWriteTimeout)) << w.error().Message();
  EXPECT_FALSE((*session)->IsClosed());
  // Only the stream whose write timed out is abandoned; the stuck one keeps going.
  EXPECT_TRUE((*behind)->Abandoned());
  EXPECT_FALSE((*stuck)->Abandoned());

  // The peer reads again.
  auto server = Session::Server(theirs, Quiet());
  ASSERT_TRUE(server);
  auto first = (*server)->AcceptStream(Within());
  auto second = (*server)->AcceptStream(Within());
  ASSERT_TRUE(first && second);
  std::string got(bulk.size(), '\0');
  // The whole pattern must arrive intact.
  ASSERT_TRUE(ReadFull(**first, got));
  EXPECT_TRUE(got == bulk) << "the stuck write arrived altered";
  // The stuck write, started before the stall, returns success once the peer reads again.
  auto r = writer.Outcome();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().Message();
  // Nothing of the failed write crossed: its stream ends in a reset.
  char c;
  auto n = (*second)->Read({&c, 1});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kStreamReset)) << n.error().Message();

  // The session still opens streams and carries data after the failed write.
  auto next = (*session)->OpenStream(Within());
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Write("still here"));
  ASSERT_TRUE((*next)->Close());
  auto accepted = (*server)->AcceptStream(Within());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(support::ReadAll(**accepted), "still here");
  EXPECT_FALSE((*session)->IsClosed());
}

// A peer that stays stuck (reads nothing, answers nothing) is found by the
// keep-alive: the session ends and the write stuck in the byte stream is
// let go.
TEST(YamuxWire, ByteStreamThatStaysStuckEndsTheSessionThroughTheKeepAlive) {
  Config config;
  // Keep-alive every 100 ms with a 200 ms ping time-out; the write time-out is 100 ms.
  config.keep_alive_interval = 100ms;
  config.ping_timeout = 200ms;
  config.connection_write_timeout = 100ms;
  auto [ours, theirs] = MakePipe(16 * 1024);  // `theirs` is never read
  auto session = Session::Client(ours, config);
  ASSERT_TRUE(session);
  auto s = (*session)->OpenStream(Within());
  ASSERT_TRUE(s);
  // The write fails, and the session is then expected to end by keep-alive, not by the write
  // time-out.
  auto w = (*s)->Write(std::string(200 * 1024, 'x'));
  ASSERT_FALSE(w);
  ASSERT_TRUE((*session)->Done().WaitFor(10s));
  ASSERT_TRUE((*session)->Err());
  EXPECT_TRUE((*session)->Err()->Is(kKeepAliveTimeout)) << (*session)->Err()->Message();
  theirs->Abort();
}

}  // namespace
}  // namespace vonra::transport::yamux
