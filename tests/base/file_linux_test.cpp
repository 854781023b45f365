// The update's temporary folder is owner-only from its first moment, not
// made open and closed afterwards: with a permissive umask another user
// could otherwise put a link into it in between. Shown by making the folder
// on a thread that may not change a mode at all (a seccomp filter of that
// thread alone, refusing every chmod call): the folder can then be 0700
// only if it was made so.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "base/file.h"
#include "support/temp_home.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

// Makes every chmod call of the calling thread fail with EPERM.
bool forbidChmodOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_chmod
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 2, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(MakeTempDir, IsOwnerOnlyFromTheStart) {
  support::TempHome scratch;
  const fs::path tmp = scratch.Root() / "tmp";
  fs::create_directories(tmp);
  scratch.Set("TMPDIR", tmp.string());
  const mode_t old_umask = ::umask(0);
  bool filtered = false;
  Result<fs::path> dir = Fail(Error("not run"));
  std::thread([&] {
    filtered = forbidChmodOnThisThread();
    if (filtered) dir = MakeTempDir("vonra-update-");
  }).join();
  ::umask(old_umask);
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::mask, fs::perms::owner_all);
}

}  // namespace
}  // namespace vonra
