#include "base/env.h"

#include <gtest/gtest.h>

#include "support/system.h"

namespace vonra {
namespace {

TEST(Env, GetenvTellsUnsetFromSetAndDefaultsFillIn) {
  const char* name = "VONRA_ENV_TEST_VALUE";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> getenv;
    std::string or_default;
  } cases[] = {
      {nullptr, std::nullopt, "fallback"},
      {" ", std::string(" "), " "},
      {"https://control.example", std::string("https://control.example"),
       "https://control.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      support::UnsetEnvVar(name);
    } else {
      support::SetEnvVar(name, c.value);
    }
    EXPECT_EQ(Getenv(name), c.getenv);
    EXPECT_EQ(envOrDefault(name, "fallback"), c.or_default);
  }
  support::UnsetEnvVar(name);
}

}  // namespace
}  // namespace vonra
