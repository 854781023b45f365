#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vonra {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FiresOnceAmongManyThreadsAndWakesEveryWaiter) {
  Signal signal;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      signal.Wait();
      ++woken;
    });
    waiters.emplace_back([&] {
      if (signal.Wait(Context::Background().WithTimeout(1min))) ++woken;
    });
  }

  std::atomic<int> firsts{0};
  std::vector<std::thread> firers;
  for (int i = 0; i < 8; ++i) {
    firers.emplace_back([&] {
      if (signal.Fire()) ++firsts;
    });
  }
  for (auto& t : firers)
    t.join();
  for (auto& t : waiters)
    t.join();

  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(signal.Fired());
  EXPECT_FALSE(signal.Fire());
  EXPECT_TRUE(signal.Wait(Context::Background()));
}

TEST(Signal, WaitGivesUpWhenTheContextEndsOrTimeOutPasses) {
  Signal signal;
  EXPECT_FALSE(signal.Wait(Context::Background().WithTimeout(10ms)));

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(signal.Wait(ctx));
  canceller.join();

  EXPECT_FALSE(signal.WaitFor(5ms));
  EXPECT_FALSE(signal.Fired());
}

}  // namespace
}  // namespace vonra
