// The agent's named mutex, asked from other processes: this test program
// starts itself with VONRA_TEST_LOCK_CHILD set, and the child's one case
// answers through its exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/env.h"
#include "platform/executable.h"
#include "platform/instance_lock.h"
#include "process/process.h"
#include "support/poll.h"

namespace vonra::platform {
namespace {

constexpr const char* kChildVariable = "VONRA_TEST_LOCK_CHILD";

// The child's side: "probe" takes the lock and exits 0 (free), 1 (held
// elsewhere) or 2 (could not be made); "hold" takes it and waits to be
// killed.
TEST(InstanceLockChild, Answer) {
  auto role = Getenv(kChildVariable);
  if (!role) GTEST_SKIP() << "only run as the child of the cases below";
  auto lock = Acquire();
  if (*role == "hold" && lock) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::_Exit(lock ? 0 : (lock.error().Is(kAlreadyRunning) ? 1 : 2));
}

process::Command child(const std::string& role) {
  auto self = ExecutablePath();
  EXPECT_TRUE(self) << self.error().Message();
  return process::Command{.name = self ? self->string() : "",
                          .args = {"--gtest_filter=InstanceLockChild.Answer"},
                          .env = {std::string(kChildVariable) + "=" + role},
                          .dir = {}};
}

// Whether another process could take the lock right now.
bool freeForAnotherProcess() {
  process::RunResult result = process::Run(child("probe"));
  EXPECT_NE(result.exit_code, 2) << "the lock could not be made: " << result.output;
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.output;
  return result.exit_code == 0;
}

TEST(InstanceLock, ASecondAgentInTheSessionIsRefusedUntilTheFirstLetsGo) {
  EXPECT_TRUE(freeForAnotherProcess());
  auto lock = Acquire();
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_FALSE(freeForAnotherProcess());
  auto second = Acquire();  // the same process asking again is refused as well
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another vonra agent is already running");
  lock->Release();
  EXPECT_TRUE(freeForAnotherProcess());
}

TEST(InstanceLock, EndsWithTheProcessHoweverItEnds) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  process::RunResult holder;
  std::thread run([&, ctx = ctx] { holder = process::Run(child("hold"), ctx); });
  EXPECT_TRUE(
      support::Eventually([] { return !freeForAnotherProcess(); }, std::chrono::seconds(30)));
  cancel();  // the holder is terminated, never released by hand
  run.join();
  EXPECT_FALSE(holder.ok());
  EXPECT_TRUE(freeForAnotherProcess());
}

}  // namespace
}  // namespace vonra::platform
