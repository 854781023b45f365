#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vonra {
namespace {

using namespace std::chrono_literals;

TEST(Chan, KeepsOrderAndRefusesTrySendWhenFull) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), 4);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, CloseRefusesSendsAndDrainsWhatIsQueued) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.Send("a"));
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.Send("b"));
  EXPECT_FALSE(ch.TrySend("b"));
  auto refused = ch.Send(Context::Background(), "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kChanClosed));

  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_FALSE(ch.Recv().has_value());
  auto drained = ch.Recv(Context::Background());
  ASSERT_FALSE(drained.has_value());
  EXPECT_TRUE(drained.error().Is(kChanClosed));
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(0));
  std::atomic<int> woken{0};
  std::thread receiver([&] {
    if (!empty.Recv().has_value()) ++woken;
  });
  std::thread sender([&] {
    if (!full.Send(1)) ++woken;
  });
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(full.Recv(), 0);  // what was queued before the close survives
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = ch.Send(2); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, ContextEndsAWaitWithItsError) {
  Chan<int> ch(1);
  auto got = ch.Recv(Context::Background().WithTimeout(10ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kDeadlineExceeded));

  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] { cancel(); });
  auto sent = ch.Send(ctx, 2);
  canceller.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(kCanceled));
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
}

TEST(Chan, ErrorQueueOfTwoTakesBothErrorsWithoutBlockingAndTheFirstWins) {
  // Two tasks report their end; the reader takes only the first.
  Chan<Error> errors(2);
  std::thread heartbeat([&] { errors.Send(Error("connection closed")); });
  std::string first = errors.Recv()->Message();
  std::thread inbound([&] { errors.Send(Error("accept inbound: EOF")); });
  heartbeat.join();
  inbound.join();  // found room, did not block
  EXPECT_EQ(first, "connection closed");
}

TEST(Chan, EveryValueOfManyProducersArrivesOnce) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  Chan<int> ch(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        ch.Send(p * kEach + i);
    });
  }
  std::mutex mu;
  std::multiset<int> got;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        std::lock_guard lock(mu);
        got.insert(*v);
      }
    });
  }
  for (auto& t : producers)
    t.join();
  ch.Close();
  for (auto& t : consumers)
    t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  for (int v = 0; v < kProducers * kEach; ++v)
    EXPECT_EQ(got.count(v), 1u) << v;
}

}  // namespace
}  // namespace vonra
