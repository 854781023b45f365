#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// XDG_RUNTIME_DIR is only used when the folder is this user's own and closed
// to others: in a shared one, another user could hold the lock first.
TEST(InstanceLock, RuntimeFolderOnlyWhenItIsTheUsersOwn) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    fs::perms mode;
    bool other_owner;
    bool used;
  };
  const std::vector<Case> cases = {
      {"own, 0700", fs::perms::owner_all, false, true},
      {"own, open to the group", fs::perms::owner_all | fs::perms::group_all, false, false},
      {"shared, 1777", fs::perms::all | fs::perms::sticky_bit, false, false},
      {"another user's, 0700", fs::perms::owner_all, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempHome home;
    const fs::path runtime = home.Root() / "shared-run";
    fs::create_directories(runtime);
    fs::permissions(runtime, c.mode);
    if (c.other_owner) {
      // Only root can give a folder away; elsewhere the case cannot be made.
      if (::geteuid() != 0) continue;
      ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
    }
    home.Set("XDG_RUNTIME_DIR", runtime.string());
    auto lock = Acquire();
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(fs::exists(runtime / "vonraio-agent.lock"), c.used);
    EXPECT_EQ(fs::exists(home.Home() / ".vonra" / "vonraio-agent.lock"), !c.used);
  }
}

}  // namespace
}  // namespace vonra::platform
