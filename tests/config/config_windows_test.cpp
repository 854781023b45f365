#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_fixture.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

TEST_F(ConfigTest, TheFolderIsInTheUserProfile) {
  auto folder = Dir();
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_EQ(*folder, home_.Home() / ".vonra");

  home_.Unset("USERPROFILE");
  EXPECT_EQ(Dir().error().Message(), "home dir: %userprofile% is not defined");
  EXPECT_EQ(Load().error().Message(), "home dir: %userprofile% is not defined");
  EXPECT_EQ(Save({}).error().Message(), "home dir: %userprofile% is not defined");
}

TEST_F(ConfigTest, AFileWhereTheFolderShouldBeFailsBothWays) {
  fs::create_directories(home_.Home());
  std::ofstream(dir()) << "not a folder";
  EXPECT_FALSE(Load());
  EXPECT_FALSE(Save({}));
  EXPECT_EQ(support::ReadText(dir()), "not a folder");
}

}  // namespace
}  // namespace vonra::config
