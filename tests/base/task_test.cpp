#include "base/task.h"

#include <gtest/gtest.h>

#include "base/signal.h"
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

}  // namespace
}  // namespace vonra
