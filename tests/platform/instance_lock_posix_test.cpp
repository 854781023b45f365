#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/instance_lock.h"
#include "support/temp_home.h"

namespace vonra::platform {
namespace {

// Whether a child process could take the lock right now: the lock is per
// process, so the question has to be asked from another one.
bool freeForAnotherProcess() {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = Acquire();
    std::_Exit(lock ? 0 : (lock.error().Is(kAlreadyRunning) ? 1 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the lock could not be made";
  return WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, OneHolderAtATimeUntilReleased) {
  support::TempHome home;
  EXPECT_TRUE(freeForAnotherProcess());
  {
    auto lock = Acquire();
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_FALSE(freeForAnotherProcess());
    auto second = Acquire();  // another descriptor in this process is refused as well
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "another vonra agent is already running");
    lock->Release();
    EXPECT_TRUE(freeForAnotherProcess());
  }
}

TEST(InstanceLock, EndsWithTheProcessHoweverItEnds) {
  support::TempHome home;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = Acquire();
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();  // killed below, never released by hand
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(freeForAnotherProcess());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(freeForAnotherProcess());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceLock, LivesInTheRuntimeFolderElseTheAgentsFolder) {
  support::TempHome home;
  {
    auto lock = Acquire();
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_TRUE(std::filesystem::exists(home.RuntimeDir() / "vonraio-agent.lock"));
  }
  home.Unset("XDG_RUNTIME_DIR");
  auto lock = Acquire();
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(std::filesystem::exists(home.Home() / ".vonra" / "vonraio-agent.lock"));
}

}  // namespace
}  // namespace vonra::platform
