#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/host.h"
#include "support/temp_home.h"

namespace vonra::platform {
namespace {

TEST(Host, HostNameIsTheKernelsName) {
  std::string expected;
  std::ifstream("/proc/sys/kernel/hostname") >> expected;
  auto name = HostName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_FALSE(name->empty());
  if (!expected.empty()) {
    EXPECT_EQ(*name, expected);
  }
}

TEST(Host, AccountNameComesFromTheUserDatabaseBeforeUser) {
  support::TempHome home;
  home.Set("USER", "someone-else");
  auto name = AccountName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry != nullptr) {
    EXPECT_EQ(*name, entry->pw_name);
  } else {
    EXPECT_EQ(*name, "someone-else");  // an id the database does not know
  }
}

}  // namespace
}  // namespace vonra::platform
