// Streams over a real loopback QUIC connection: large transfers both ways
// through the flow-control windows, many streams at once, the peer's stream
// limit, half-close and reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "transport/quic/quic.h"
#include "transport/quic_fixture.h"

namespace vonra::transport::testing {
namespace {

// A reproducible byte sequence and its running checksum (FNV-1a), so each
// side can check what crossed without keeping it.
class Pattern {
 public:
  // Or-ing in 1 keeps the state nonzero, since a zero state would stay zero under the shifts and
  // emit only zero bytes; seed 2 starts at 3, and seed 1 stays 1.
  explicit Pattern(std::uint64_t seed) : state_(seed | 1) {}
  // Each byte is the low eight bits of the state after one xorshift step (13, 7, 17), so the bytes
  // depend only on the seed and on how many came before, not on how they are split into pieces.
  void Fill(std::string& buf) {
    for (char& c : buf) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      c = static_cast<char>(state_);
    }
  }

 private:
  // Kept between Fill calls, so successive pieces continue one sequence instead of restarting it.
  std::uint64_t state_;
};

// A 64-bit FNV-1a hash, which depends on byte order, plus a byte count; Send and Receive fold
// bytes in the order they cross, so equal hash and count show the stream arrived intact.
struct Checksum {
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t bytes = 0;
  void Add(std::string_view data) {
    for (unsigned char c : data)
      hash = (hash ^ c) * 1099511628211ull;
    bytes += data.size();
  }
};

// Writes `total` bytes of the pattern in pieces of `piece`, then closes.
Checksum Send(Stream& s, std::uint64_t seed, std::uint64_t total, std::size_t piece) {
  Pattern pattern(seed);
  Checksum sum;
  std::string buf(piece, '\0');
  while (sum.bytes < total) {
    // Only the last piece is shorter: 100 MiB in 37 KiB pieces is 2767 full pieces of 37888 bytes
    // and a final one of 21504.
    buf.resize(std::min<std::uint64_t>(piece, total - sum.bytes));
    pattern.Fill(buf);
    // On a failed write the loop stops, but the stream is still closed and the partial sum is
    // returned, so the byte comparison reports the shortfall.
    if (auto ok = s.Write(buf); !ok) {
      ADD_FAILURE() << "write: " << ok.error().Message();
      break;
    }
    // Added only after a successful write, so the sum counts what was handed to the stream.
    sum.Add(buf);
  }
  // The FIN sent here is what lets the peer's Receive end with kEOF.
  EXPECT_TRUE(s.Close());
  return sum;
}

// Reads until the first error; kEOF is the normal end, and any other error fails the test but
// still returns what was summed so far.
Checksum Receive(Stream& s) {
  Checksum sum;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(kEOF)) << n.error().Message();
      return sum;
    }
    sum.Add(std::string_view(buf.data(), *n));
  }
}

// A fresh PKI, listener and connected client/server pair for each test; every blocking call shares
// ctx_, whose 120 s run from fixture construction.
class QUICStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = MustListen(pki_.Server(), ServerSettings());
    ASSERT_TRUE(listener_);
    conns_ = MustConnect(*listener_, pki_.Client());
    ASSERT_TRUE(conns_.client && conns_.server);
  }
  // Virtual so that subclasses can change the listener's settings; SetUp calls it before
  // listening.
  virtual QUICSettings ServerSettings() { return FastSettings(); }

  Context ctx_ = Context::Background().WithTimeout(120s);
  QUICPki pki_;
  std::unique_ptr<QUICListener> listener_;
  ConnPair conns_;
};

TEST_F(QUICStreams, HundredMegabytesEachWayWithChecksums) {
  constexpr std::uint64_t kTotal = 100ull << 20;
  auto up = conns_.client->OpenStreamSync(ctx_);
  ASSERT_TRUE(up);
  // The stream reaches the relay with its first bytes; write them first.
  ASSERT_TRUE((*up)->Write("x"));
  auto down = conns_.server->AcceptStream(ctx_);
  ASSERT_TRUE(down);
  char first;
  // Consumes the "x" so the server reader's checksum covers only pattern bytes.
  ASSERT_TRUE(ReadFull(**down, {&first, 1}));

  Checksum sent_up, sent_down, got_up, got_down;
  // Odd piece sizes mean writes never line up with the reader's 64 KiB buffer.
  std::thread client_writer([&] { sent_up = Send(**up, 1, kTotal, 37 * 1024); });
  std::thread server_writer([&] { sent_down = Send(**down, 2, kTotal, 64 * 1024 + 3); });
  std::thread server_reader([&] { got_up = Receive(**down); });
  // All four directions run at once; if both sides only wrote, their flow-control windows would
  // fill and both writers would block.
  got_down = Receive(**up);
  client_writer.join();
  server_writer.join();
  server_reader.join();

  EXPECT_EQ(got_up.bytes, kTotal);
  EXPECT_EQ(got_up.hash, sent_up.hash);
  EXPECT_EQ(got_down.bytes, kTotal);
  EXPECT_EQ(got_down.hash, sent_down.hash);
}

TEST_F(QUICStreams, ManyConcurrentStreamsEcho) {
  constexpr int kStreams = 64;
  constexpr std::uint64_t kEach = 256 * 1024;
  // The relay side echoes every stream it accepts.
  std::vector<std::thread> echoes;
  // Only this thread appends to echoes, and echoes is read only after this thread is joined.
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; ++i) {
      auto s = conns_.server->AcceptStream(ctx_);
      if (!s) return ADD_FAILURE() << s.error().Message();
      // The stream's shared_ptr is copied into the echo thread, so the stream lives as long as
      // that thread.
      echoes.emplace_back([s = *s] {
        std::string buf(16 * 1024, '\0');
        for (;;) {
          auto n = s->Read(buf);
          if (!n) break;
          if (!s->Write(std::string_view(buf.data(), *n))) break;
        }
        // Closing after the peer's FIN ends the client's Receive.
        EXPECT_TRUE(s->Close());
      });
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> matched{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      auto s = conns_.client->OpenStreamSync(ctx_);
      if (!s) return ADD_FAILURE() << s.error().Message();
      Checksum got;
      // Reading alongside the write keeps the echo from stalling once the windows fill with unread
      // replies.
      std::thread reader([&] { got = Receive(**s); });
      Checksum sent = Send(**s, 100 + i, kEach, 8 * 1024);
      reader.join();
      // Atomic because all 64 client threads may increment it.
      if (got.bytes == sent.bytes && got.hash == sent.hash) ++matched;
    });
  }
  for (auto& t : clients)
    t.join();
  acceptor.join();
  for (auto& t : echoes)
    t.join();
  EXPECT_EQ(matched, kStreams);
}

class QUICStreamLimit : public QUICStreams {
 protected:
  QUICSettings ServerSettings() override {
    QUICSettings s = FastSettings();
    // The relay grants the client only two open bidirectional streams at a time.
    s.max_incoming_bidi_streams = 2;
    return s;
  }
};

TEST_F(QUICStreamLimit, OpenWaitsForTheRelayToFreeAStream) {
  std::vector<std::shared_ptr<Stream>> open;
  for (int i = 0; i < 2; ++i) {
    auto s = conns_.client->OpenStreamSync(ctx_);
    ASSERT_TRUE(s) << s.error().Message();
    // Written so that each stream actually reaches the relay and is accepted there later.
    ASSERT_TRUE((*s)->Write("hello"));
    open.push_back(*s);
  }
  // The limit is spent: an open gives up when its context ends.
  auto blocked = conns_.client->OpenStreamSync(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(kDeadlineExceeded)) << blocked.error().Message();

  // An open that waits succeeds once the relay has finished one stream.
  Result<std::shared_ptr<Stream>> third = Fail(Error("not yet"));
  std::thread opener([&] { third = conns_.client->OpenStreamSync(ctx_); });
  auto first = conns_.server->AcceptStream(ctx_);
  ASSERT_TRUE(first);
  // A slot frees only when the stream has ended both ways: the relay closes its side, the client
  // closes its own, and each side reads the other to EOF.
  ASSERT_TRUE((*first)->Close());
  ASSERT_TRUE(open[0]->Close());
  EXPECT_EQ(ReadAll(**first).value_or("<error>"), "hello");
  // Empty because the relay wrote nothing before its FIN.
  EXPECT_EQ(ReadAll(*open[0]).value_or("<error>"), "");
  opener.join();
  ASSERT_TRUE(third) << third.error().Message();
  ASSERT_TRUE((*third)->Write("third"));
  ASSERT_TRUE((*third)->Close());
  // The relay accepts streams in the order they were opened: first the remaining "hello" stream,
  // then the third.
  auto second = conns_.server->AcceptStream(ctx_);
  ASSERT_TRUE(second);
  auto after = conns_.server->AcceptStream(ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(ReadAll(**after).value_or("<error>"), "third");
}

TEST_F(QUICStreams, HalfCloseKeepsTheOtherDirection) {
  auto s = conns_.client->OpenStreamSync(ctx_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("request body"));
  ASSERT_TRUE((*s)->Close());
  // A second Close succeeds and changes nothing.
  ASSERT_TRUE((*s)->Close()) << "a second close does nothing";
  // Once closed, the send side refuses further writes.
  auto write_after_close = (*s)->Write("more");
  EXPECT_FALSE(write_after_close);

  auto peer = conns_.server->AcceptStream(ctx_);
  ASSERT_TRUE(peer);
  EXPECT_EQ(ReadAll(**peer).value_or("<error>"), "request body");
  // The relay still answers after our FIN, in several writes.
  for (std::string part : {"stream", "ed ", "reply"})
    ASSERT_TRUE((*peer)->Write(part));
  ASSERT_TRUE((*peer)->Close());
  EXPECT_EQ(ReadAll(**s).value_or("<error>"), "streamed reply");
}

TEST_F(QUICStreams, DroppedStreamIsResetForThePeer) {
  auto s = conns_.client->OpenStreamSync(ctx_);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("partial"));
  auto peer = conns_.server->AcceptStream(ctx_);
  ASSERT_TRUE(peer);
  char buf[7];
  // Exactly the seven bytes of "partial" are read, so the next Read can only meet the reset, not
  // data.
  ASSERT_TRUE(ReadFull(**peer, buf));
  s->reset();  // dropped without Close: the rest will never come

  auto n = (*peer)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kQUICStreamReset)) << n.error().Message();
  // Its write side fails too once the reset's STOP_SENDING has arrived.
  Result<void> w = Ok();
  // Up to 1000 writes of 64 KiB (about 62.5 MiB) give the STOP_SENDING time to arrive; the loop
  // stops at the first failed write.
  for (int i = 0; i < 1000 && w; ++i)
    w = (*peer)->Write(std::string(64 * 1024, 'x'));
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace vonra::transport::testing
