// Starting programs where the C library closes what a child should not
// inherit (glibc's posix_spawn_file_actions_addclosefrom_np), seen through
// /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "process/process.h"

namespace vonra::process {
namespace {

TEST(Process, NoDescriptorOfOursLeaksIntoTheProgram) {
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  // Numbered well above what the shell opens for itself.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaky = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(leaky, 100);
  RunResult r = process::Run(Command{"sh", {"-c", "cd /proc/self/fd && echo *"}, {}, {}});
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  // The shell's own descriptors 0, 1, 2, and whatever it opened to list the folder.
  std::istringstream fds(r.output);
  for (int fd; fds >> fd;) {
    EXPECT_NE(fd, leaky) << r.output;
  }
  EXPECT_EQ(r.output.rfind("0 1 2", 0), 0u) << r.output;
}

}  // namespace
}  // namespace vonra::process
