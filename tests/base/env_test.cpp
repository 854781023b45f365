#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vonra {
namespace {

TEST(Env, EmptyCountsAsUnsetForDefaultsButNotForGetenv) {
  const char* name = "VONRA_ENV_TEST_VALUE";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> getenv;
    std::string or_default;
  } cases[] = {
      {nullptr, std::nullopt, "fallback"},
      {"", std::string(""), "fallback"},
      {" ", std::string(" "), " "},
      {"https://control.example", std::string("https://control.example"),
       "https://control.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, c.value, 1);
    }
    EXPECT_EQ(Getenv(name), c.getenv);
    EXPECT_EQ(envOrDefault(name, "fallback"), c.or_default);
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace vonra
