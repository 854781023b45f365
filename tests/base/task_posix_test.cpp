// A thread the system refuses, made to happen with POSIX resource limits.
#include <gtest/gtest.h>

#include "base/task.h"
#include "support/thread_limit.h"

namespace vonra {
namespace {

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
