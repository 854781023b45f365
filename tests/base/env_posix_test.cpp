#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/env.h"

namespace vonra {
namespace {

// Windows has no empty variables (setting one removes it); POSIX has.
TEST(Env, AnEmptyVariableIsSetForGetenvButTakesTheDefault) {
  const char* name = "VONRA_ENV_TEST_VALUE";
  ::setenv(name, "", 1);
  EXPECT_EQ(Getenv(name), std::string(""));
  EXPECT_EQ(envOrDefault(name, "fallback"), "fallback");
  ::unsetenv(name);
}

}  // namespace
}  // namespace vonra
