#include <gtest/gtest.h>

#include <sstream>

#include "cli/handlers.h"
#include "support/temp_home.h"

namespace vonra::cli {
namespace {

TEST(Confirm, YesOnlyForASingleYOrYes) {
  struct Case {
    std::string input;  // what standard input holds
    bool want;
  };
  const Case cases[] = {
      {"y\n", true},   {"yes\n", true},         {"Y\n", true},   {"  yes  \n", true},
      {"YES\n", true}, {"yes", true},           {"no\n", false}, {"yep\n", false},
      {"\n", false},   {"yes please\n", false}, {"", false},  // end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    EXPECT_EQ(confirm("Remove vonraio from this machine?", in), c.want);
  }
}

}  // namespace
}  // namespace vonra::cli
