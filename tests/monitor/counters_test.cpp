#include "monitor/counters.h"

#include <gtest/gtest.h>

#include <array>

#include "transport/tcp.h"

namespace vonra::monitor {
namespace {

// What passes a counted stream is counted once each way, whether written
// whole or in pieces; calls pass through to the stream underneath.
TEST(Counted, CountsBytesEachWayAndPassesCallsOn) {
  auto pair = transport::SocketPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [ours, theirs] = *pair;
  ByteCounts counts;
  auto counted = Counted(ours, counts);

  ASSERT_TRUE(counted->Write("head"));
  const std::string_view pieces[] = {"ab", "cde"};
  ASSERT_TRUE(counted->WriteV(pieces));
  ASSERT_TRUE(theirs->Write("123456"));
  ASSERT_TRUE(theirs->Close());
  std::array<char, 64> buf{};
  std::size_t read = 0;
  while (auto n = counted->Read(buf))
    read += *n;
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(counts.out.load(), 9);
  EXPECT_EQ(counts.in.load(), 6);

  ASSERT_TRUE(counted->Close());  // the peer reads what was written, then the end
  std::string got;
  while (auto n = theirs->Read(buf))
    got.append(buf.data(), *n);
  EXPECT_EQ(got, "headabcde");
}

TEST(Counters, KeepsTheNewestReconnectReasons) {
  Counters counters;
  for (int i = 0; i < 12; ++i)
    counters.Reconnecting("reason " + std::to_string(i));
  const Counters::Copy copy = counters.Get();
  EXPECT_EQ(copy.reconnects, 12);
  ASSERT_EQ(copy.reasons.size(), kReconnectReasons);
  EXPECT_EQ(copy.reasons.front().reason, "reason 4");
  EXPECT_EQ(copy.reasons.back().reason, "reason 11");
}

}  // namespace
}  // namespace vonra::monitor
