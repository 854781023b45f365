#include "cli/limits.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_home.h"

namespace vonra::cli {
namespace {

TEST(MillisFromEnv, TakesWholeMillisecondsOrTheProductsValue) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<long long> want;     // nullopt: an error
  };
  const Case cases[] = {
      {std::nullopt, 5000},
      {"", 5000},
      {"250", 250},
      {"0", 0},
      {"86400000", 86400000},
      {"86400001", {}},
      {"5s", {}},
      {"-1", {}},
      {" 250", {}},
      {"2.5", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    support::TempHome env;
    if (c.value) {
      env.Set("VONRA_RECONNECT_PAUSE_MS", *c.value);
    } else {
      env.Unset("VONRA_RECONNECT_PAUSE_MS");
    }
    auto got = millisFromEnv("VONRA_RECONNECT_PAUSE_MS", milliseconds(5000));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->count(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "VONRA_RECONNECT_PAUSE_MS: \"" + *c.value + "\" is not a number of milliseconds");
    }
  }
}

}  // namespace
}  // namespace vonra::cli
