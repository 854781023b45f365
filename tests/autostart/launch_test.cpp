#include <gtest/gtest.h>

#include <fstream>

#include "autostart/autostart.h"
#include "autostart/backend.h"
#include "platform/executable.h"
#include "support/temp_home.h"

namespace vonra::autostart {
namespace {

TEST(DaemonPath, RunsTheBackgroundProgramWhenItSitsBesideTheConsoleOne) {
  support::TempHome home;
  const auto log = home.Home() / ".vonra" / "agent.log";
  const auto dir = home.Root() / "Program Files";  // a folder with a blank
  std::filesystem::create_directories(dir);
  const auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);

  // The console program alone: it runs the agent itself.
  auto alone = daemonPath(dir);
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_EQ(alone->program, dir / self->filename());
  EXPECT_EQ(alone->args, (std::vector<std::string>{"up", "--log-file", log.string()}));
  EXPECT_TRUE(std::filesystem::is_directory(log.parent_path())) << "the folder is made";

  // A folder of that name is not the program.
  std::filesystem::create_directories(dir / platform::kDaemonFile);
  EXPECT_EQ(daemonPath(dir)->program, dir / self->filename());
  std::filesystem::remove(dir / platform::kDaemonFile);

  std::ofstream(dir / platform::kDaemonFile) << "";
  auto beside = daemonPath(dir);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->program, dir / platform::kDaemonFile);
  EXPECT_EQ(beside->args, (std::vector<std::string>{"--log-file", log.string()}));

  // No folder given: the running program's own.
  EXPECT_EQ(daemonPath({})->program.parent_path(), std::filesystem::canonical(*self).parent_path());
}

}  // namespace
}  // namespace vonra::autostart
