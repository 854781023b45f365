#include "base/task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/signal.h"
#include "support/poll.h"

namespace vonra {
namespace {

TEST(StartTask, RunsTheTaskOnItsOwnThread) {
  Signal ran;
  ASSERT_TRUE(StartTask([&] { ran.Fire(); }));
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(10)));
}

TEST(TaskPool, ATaskThatFinishedTakesTheNextWork) {
  TaskPool pool(4, std::chrono::seconds(30));
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    Signal ran;
    ASSERT_TRUE(pool.Run([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ran.Fire();
    }));
    ASSERT_TRUE(ran.WaitFor(std::chrono::seconds(10)));
    ASSERT_TRUE(support::Eventually([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(TaskPool, IdleTasksEndAfterTheirTime) {
  TaskPool pool(4, std::chrono::milliseconds(50));
  Signal ran;
  ASSERT_TRUE(pool.Run([&] { ran.Fire(); }));
  ASSERT_TRUE(ran.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(support::Eventually([&] { return pool.Idle() == 0; }));
  // A later piece of work still runs, on a new task.
  Signal again;
  ASSERT_TRUE(pool.Run([&] { again.Fire(); }));
  EXPECT_TRUE(again.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vonra
