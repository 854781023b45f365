#include <gtest/gtest.h>

#include <sstream>

#include "base/utf16.h"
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

TEST(Confirm, ReadsAnAnswerTypedAtAConsole) {
  // A Windows console gives UTF-16 with "\r\n" at the end of the line.
  struct Case {
    std::u16string typed;
    bool want;
  };
  const Case cases[] = {
      {u" Yes\r\n", true}, {u"y\r\n", true}, {u"\u00e9\r\n", false},
      {u"ja\r\n", false},  {u"", false},  // end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(UTF8FromUTF16(c.typed));
    bool read = false;
    UTF8FromUTF16Buf console([&]() -> std::optional<std::u16string> {
      if (read || c.typed.empty()) return std::nullopt;
      read = true;
      return c.typed;
    });
    std::istream in(&console);
    EXPECT_EQ(confirm("Remove vonraio from this machine?", in), c.want);
  }
}

}  // namespace
}  // namespace vonra::cli
