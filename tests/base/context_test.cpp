#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/poll.h"
#include "support/system.h"

namespace vonra {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Token().stop_possible());
}

TEST(Context, CancelEndsTheChildAndItsDescendantsButNotTheParent) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);

  cancel_child();
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_TRUE(grandchild.Token().stop_requested());
  EXPECT_FALSE(parent.Done());

  cancel_child();  // a second call changes nothing
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ParentCancelReachesChildrenMadeBeforeAndAfter) {
  auto [parent, cancel] = Context::Background().WithCancel();
  Context before = parent.WithTimeout(1h);
  std::atomic<bool> callback_ran{false};
  std::stop_callback on_stop(before.Token(), [&] { callback_ran = true; });

  cancel();
  Context after = parent.WithTimeout(1h);
  EXPECT_TRUE(callback_ran);
  EXPECT_TRUE(before.Err()->Is(kCanceled));
  EXPECT_TRUE(after.Err()->Is(kCanceled));
}

TEST(Context, DeadlineRequestsTheTokenAndReportsDeadlineExceeded) {
  auto [parent, cancel] = Context::Background().WithCancel();
  Context ctx = parent.WithTimeout(20ms);
  Context child = ctx.WithTimeout(1h);
  std::atomic<bool> callback_ran{false};
  std::stop_callback on_stop(child.Token(), [&] { callback_ran = true; });

  // The child may end first: when its inherited deadline has passed by the
  // time it is made, it ends at once, before the timer reaches its parent.
  ASSERT_TRUE(support::Eventually([&] { return callback_ran.load() && ctx.Done(); }));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  // The child ended because its parent's deadline passed: same reason.
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(parent.Done());

  cancel();  // the first reason stays
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierOfTheTwoDeadlines) {
  Context outer = Context::Background().WithTimeout(1h);
  Context shorter = outer.WithTimeout(1min);
  Context longer = outer.WithTimeout(2h);
  EXPECT_LT(*shorter.Deadline(), *outer.Deadline());
  EXPECT_EQ(*longer.Deadline(), *outer.Deadline());
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  for (auto timeout : {Context::Clock::duration(0), Context::Clock::duration(-1s)}) {
    Context ctx = Context::Background().WithTimeout(timeout);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  }
}

TEST(Context, WaitForReturnsOnPredicateOrEnd) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread setter([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(ctx.WaitFor(cv, lock, [&] { return ready; }));
  }
  setter.join();

  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(ctx.WaitFor(cv, lock, [] { return false; }));
  }
  canceller.join();

  Context timed = Context::Background().WithTimeout(10ms);
  std::unique_lock lock(mu);
  EXPECT_FALSE(timed.WaitFor(cv, lock, [] { return false; }));
  EXPECT_TRUE(timed.Err()->Is(kDeadlineExceeded));
}

TEST(Context, SleepEndsEarlyWithTheContextsError) {
  EXPECT_TRUE(Context::Background().Sleep(1ms).has_value());

  // Cancelled once this thread sleeps.
  auto [ctx, cancel] = Context::Background().WithCancel();
  const support::ThreadID sleeper = support::ThisThreadID();
  std::atomic<bool> sleeping{false};
  std::thread canceller([&, cancel = cancel] {
    support::Eventually([&] { return sleeping && support::ThreadWaits(sleeper); });
    cancel();
  });
  sleeping = true;
  auto slept = ctx.Sleep(1h);
  canceller.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(kCanceled));

  auto timed = Context::Background().WithTimeout(10ms).Sleep(1h);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(kDeadlineExceeded));
}

TEST(Context, ManyShortLivedTimeoutsFireIndependently) {
  // Contexts dropped before their deadline must not disturb the others.
  std::vector<Context> kept;
  for (int i = 0; i < 200; ++i) {
    Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(1 + i % 20));
    if (i % 2 == 0) kept.push_back(ctx);
  }
  EXPECT_TRUE(support::Eventually([&] {
    for (const Context& ctx : kept) {
      if (!ctx.Done()) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace vonra
