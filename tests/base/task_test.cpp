#include "base/task.h"

#include <gtest/gtest.h>

#include "base/signal.h"

namespace vonra {
namespace {

TEST(StartTask, RunsTheTaskOnItsOwnThread) {
  Signal ran;
  ASSERT_TRUE(StartTask([&] { ran.Fire(); }));
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vonra
