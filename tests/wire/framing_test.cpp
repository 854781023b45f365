/*
 * Checks the length-prefixed framing: WriteFrame sends a four-byte big-endian length and then the
 * body as two separate writes, and ReadFrame reads them back. ScriptedStream feeds fixed input and
 * records both the writes and how much input was consumed. That lets tests prove exactly what was
 * written or read around the kMaxMessageSize limit, which is inclusive. Read failures are checked
 * to be kEOF or kUnexpectedEOF depending on where the input stops.
 */
#include "wire/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vonra::wire {
namespace {

// A stream over fixed input that records each write call and how much of
// the input was consumed.
class ScriptedStream final : public transport::Stream {
 public:
  explicit ScriptedStream(std::string input = {}) : input_(std::move(input)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    // Once all input is consumed, each read fails with kEOF instead of returning zero bytes; a
    // short buffer gets a partial read.
    if (pos_ == input_.size()) return Fail(Error(kEOF));
    std::size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Result<void> Write(std::string_view data) override {
    // A failed write is not recorded, so writes() holds only data the stream accepted.
    if (fail_writes_) return Fail(Error("broken pipe"));
    writes_.emplace_back(data);
    return Ok();
  }
  Result<void> Close() override { return Ok(); }

  std::size_t consumed() const { return pos_; }
  const std::vector<std::string>& writes() const { return writes_; }
  void FailWrites() { fail_writes_ = true; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::vector<std::string> writes_;
  bool fail_writes_ = false;
};

// Big-endian encoding of n that keeps the low byte of each shift; Prefix(11) is the bytes 0, 0, 0,
// 11.
std::string Prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(Framing, WritesPrefixAndBodyAsTwoWrites) {
  ScriptedStream s;
  ASSERT_TRUE(WriteFrame(s, R"({"ok":true})"));
  ASSERT_EQ(s.writes().size(), 2u);
  EXPECT_EQ(s.writes()[0], Prefix(11));
  EXPECT_EQ(s.writes()[1], R"({"ok":true})");
}

TEST(Framing, BodyOfExactlyTheLimitRoundTrips) {
  std::string body(kMaxMessageSize, 'x');
  ScriptedStream out;
  ASSERT_TRUE(WriteFrame(out, body));
  // The two recorded writes, concatenated, are the exact bytes on the wire.
  ScriptedStream in(out.writes()[0] + out.writes()[1]);
  auto got = ReadFrame(in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxMessageSize);
}

TEST(Framing, WriterRefusesOneByteOverTheLimitWithoutWriting) {
  ScriptedStream s;
  auto r = WriteFrame(s, std::string(kMaxMessageSize + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "message too large");
  EXPECT_TRUE(s.writes().empty());
}

TEST(Framing, FailedPrefixWriteLeavesBodyUnwritten) {
  ScriptedStream s;
  s.FailWrites();
  auto r = WriteFrame(s, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "broken pipe");
  EXPECT_TRUE(s.writes().empty());
}

TEST(Framing, ReaderRefusesHostilePrefixWithoutReadingTheBody) {
  // One byte over the limit and the largest 32-bit value must both fail after only the four prefix
  // bytes are consumed.
  for (std::uint32_t n : {std::uint32_t{kMaxMessageSize + 1}, std::uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(n);
    ScriptedStream s(Prefix(n) + "{\"would\":\"be the body\"}");
    auto r = ReadFrame(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kMessageTooLarge));
    EXPECT_EQ(r.error().Message(), "message too large");
    EXPECT_EQ(s.consumed(), 4u);
  }
}

TEST(Framing, ReaderTellsEndOfStreamFromTruncationAtEveryBoundary) {
  const std::string frame = Prefix(5) + "hello";
  // Cut the frame after every byte count: before the frame and right after
  // the prefix the stream simply ended; anywhere else a frame was cut short.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    ScriptedStream s(frame.substr(0, cut));
    auto r = ReadFrame(s);
    ASSERT_FALSE(r);
    // The frame is 9 bytes, so cuts 1 to 3 split the prefix and cuts 5 to 8 split the body.
    const bool clean_end = cut == 0 || cut == 4;
    EXPECT_EQ(r.error().Is(kEOF), clean_end) << r.error().Message();
    EXPECT_EQ(r.error().Is(kUnexpectedEOF), !clean_end) << r.error().Message();
  }
}

TEST(Framing, ReaderLeavesBytesAfterTheFrameOnTheStream) {
  ScriptedStream s(Prefix(2) + "{}" + "raw body bytes");
  auto r = ReadFrame(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{}");
  // Four prefix bytes plus the two-byte body; the trailing text stays unread.
  EXPECT_EQ(s.consumed(), 6u);
}

TEST(Framing, ZeroLengthFrameIsAnEmptyBody) {
  ScriptedStream s(Prefix(0));
  auto r = ReadFrame(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace vonra::wire
