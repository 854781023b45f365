#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "platform/host.h"

namespace vonra::platform {
namespace {

TEST(Host, HostNameIsTheComputersName) {
  auto name = HostName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

TEST(Host, AccountNameIsDomainBackslashUser) {
  auto name = AccountName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  const std::size_t slash = name->find('\\');
  ASSERT_NE(slash, std::string::npos) << *name;
  EXPECT_GT(slash, 0u) << *name;
  EXPECT_EQ(name->substr(slash + 1), envOrDefault("USERNAME", name->substr(slash + 1))) << *name;
}

}  // namespace
}  // namespace vonra::platform
