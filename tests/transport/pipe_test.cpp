#include "transport/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/stream_data.h"

namespace vonra::transport {
namespace {

using support::ReadAll;

// Reads smaller than the writes, so that a write is taken in pieces.
constexpr std::size_t kSmallRead = 7;

TEST(Pipe, CloseEndsOnlyOurDirection) {
  auto [a, b] = MakePipe();
  ASSERT_TRUE(a->Write("request"));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(ReadAll(*b, kSmallRead), "request");
  // b can still answer after a ended its direction: a half-close.
  ASSERT_TRUE(b->Write("reply"));
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(ReadAll(*a, kSmallRead), "reply");
  EXPECT_FALSE(a->Write("more"));
}

TEST(Pipe, WriterBlocksAtCapacityUntilReaderDrains) {
  auto [a, b] = MakePipe(16);
  std::string payload(100000, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&, a = a] {
    EXPECT_TRUE(a->Write(payload));
    EXPECT_TRUE(a->Close());
  });
  EXPECT_EQ(ReadAll(*b, kSmallRead), payload);
  writer.join();
}

TEST(Pipe, AbortWakesBlockedReaderAndWriterOnBothEnds) {
  auto [a, b] = MakePipe(4);
  // Both calls block on end a: nothing comes in, and b never reads what a
  // sends beyond the 4 bytes the buffer holds.
  std::thread reader([a = a] {
    char buf[4];
    auto n = a->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "pipe aborted");
  });
  std::thread writer([a = a] { EXPECT_FALSE(a->Write(std::string(64, 'y'))); });
  b->Abort();
  reader.join();
  writer.join();
}

TEST(ReadFull, TellsEndOfStreamFromTruncation) {
  struct Case {
    std::string sent;
    std::size_t want;
    bool ok;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"", 4, false, &kEOF},
      {"ab", 4, false, &kUnexpectedEOF},
      {"abcd", 4, true, nullptr},
      {"abcdef", 4, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [a, b] = MakePipe();
    ASSERT_TRUE(a->Write(c.sent));
    ASSERT_TRUE(a->Close());
    std::string buf(c.want, '\0');
    auto r = ReadFull(*b, buf);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(buf, c.sent.substr(0, c.want));
    } else {
      EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace vonra::transport
