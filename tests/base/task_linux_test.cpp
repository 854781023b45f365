// A thread the system refuses, made to happen with POSIX resource limits;
// the task pool's threads counted from /proc.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/signal.h"
#include "base/task.h"
#include "support/poll.h"
#include "support/thread_limit.h"

namespace vonra {
namespace {

TEST(StartTask, ARefusedThreadIsAnErrorNotAnEndOfTheProgram) {
  if (!support::kCanLimitThreads)
    GTEST_SKIP() << "sanitizers cannot run with a limited address space";
  const int status = support::RunWhereNoThreadStarts([] {
    auto started = StartTask([] {});
    if (started) return 1;
    if (!started.error().Is(kNoThread)) return 2;
    if (started.error().Message().rfind("cannot start a task: ", 0) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Work never queues behind other work, and no more tasks stay than asked.
TEST(TaskPool, WorkRunsAtOnceAndIdleTasksAreBounded) {
  // A runtime that starts a thread of its own with the process's first one
  // (ThreadSanitizer does) has done so before the count.
  std::thread([] {}).join();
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

}  // namespace
}  // namespace vonra
