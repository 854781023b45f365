#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "support/poll.h"
#include "support/thread_limit.h"

namespace vonra {
namespace {

TEST(StartTask, RunsTheTaskOnItsOwnThread) {
  Signal ran;
  ASSERT_TRUE(StartTask([&] { ran.Fire(); }));
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(10)));
}

TEST(StartTask, ARefusedThreadIsAnErrorNotAnEndOfTheProgram) {
  if (!testing::kCanLimitThreads)
    GTEST_SKIP() << "sanitizers cannot run with a limited address space";
  const int status = testing::RunWhereNoThreadStarts([] {
    auto started = StartTask([] {});
    if (started) return 1;
    if (!started.error().Is(kNoThread)) return 2;
    if (started.error().Message().rfind("cannot start a task: ", 0) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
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

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Work never queues behind other work, and no more tasks stay than asked.
TEST(TaskPool, WorkRunsAtOnceAndIdleTasksAreBounded) {
  const std::size_t before = threadsOfThisProcess();
  TaskPool pool(2, std::chrono::seconds(30));
  Signal release;
  std::atomic<int> running{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      ++running;
      release.Wait();
    }));
  }
  EXPECT_TRUE(support::Eventually([&] { return running.load() == 6; }));
  release.Fire();
  EXPECT_TRUE(support::Eventually([&] { return threadsOfThisProcess() == before + 2; }))
      << threadsOfThisProcess() - before << " tasks stayed";
  EXPECT_EQ(pool.Idle(), 2u);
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
