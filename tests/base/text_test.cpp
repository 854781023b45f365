#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vonra {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteEscapesAsGoPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"gx10", R"("gx10")"},
      {"my \"box\"", R"("my \"box\"")"},
      {"tab\there", R"("tab\there")"},
      {"nl\nx", R"("nl\nx")"},
      {"bell\a", R"("bell\a")"},
      {"\b\f\r\v", R"("\b\f\r\v")"},
      {"del\x7f", R"("del\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"é ü 日本", "\"é ü 日本\""},
      {"emoji 😀", "\"emoji 😀\""},
      {"\u2028", R"("\u2028")"},
      {"bad\xffutf8", R"("bad\xffutf8")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xc2\x85 \xc2\xa0 \xc2\xad", R"("\u0085 \u00a0 \u00ad")"},  // C1 control, NBSP, soft hyphen
      {"\xef\xbb\xbf\xf3\xa0\x80\x81", R"("\ufeff\U000e0001")"},    // format characters
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // an encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                         // a real U+FFFD is printable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// What D-Bus takes as a string: every byte that is not part of valid UTF-8
// becomes U+FFFD, one for each; valid text, controls included, stays.
TEST(Text, ValidUTF8ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Update to 0.4.0", "Update to 0.4.0"},
      {"日本 \x1b[0m", "日本 \x1b[0m"},
      {"9.9.9\xff", "9.9.9\ufffd"},
      {"\xc3", "\ufffd"},                      // cut inside a character
      {"ab\xe6\x97", "ab\ufffd\ufffd"},        // two bytes of a three-byte one
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // an encoded surrogate
      {"\xef\xbf\xbd", "\ufffd"},              // a real U+FFFD stays one
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.want);
    // Valid throughout exactly when nothing was replaced.
    EXPECT_EQ(IsUTF8(c.in), c.in == c.want);
  }
}

TEST(Text, FormatListAsGoPercentV) {
  EXPECT_EQ(FormatList({}), "[]");
  std::vector<std::string> two = {"jupyter", "ollama"};
  EXPECT_EQ(FormatList(two), "[jupyter ollama]");
}

TEST(Text, FormatDurationAsGo) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {86400s, "24h0m0s"},
      {1s, "1s"},
      {0s, "0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {2us, "2\u00b5s"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {61001ms, "1m1.001s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Text, EqualFoldASCIIIgnoresOnlyASCIICase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"Host", "Hosts", false},
      {"a-b", "a_b", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as bytes
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
  }
}

TEST(Text, TrimBlanksStripsSpacesAndTabsAtBothEnds) {
  EXPECT_EQ(TrimBlanks(" \t value with blanks\t "), "value with blanks");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\nkept\r\n"), "\r\nkept\r\n");
}

TEST(Text, TrimSpaceAndFieldsSplitAtWhiteSpaceAsGoDoes) {
  EXPECT_EQ(TrimSpace(" \t v0.4.0\r\n"), "v0.4.0");
  EXPECT_EQ(TrimSpace("\u00a00.4.0\nnote\u3000"), "0.4.0\nnote");
  EXPECT_EQ(TrimSpace("\r\n\v\f "), "");
  EXPECT_EQ(TrimSpace("\xff 1 \xa0"), "\xff 1 \xa0") << "invalid bytes are not white space";

  struct Case {
    std::string_view text;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {"abc  vonra_windows_amd64.zip\r", {"abc", "vonra_windows_amd64.zip"}},
      {"abc\t*vonra.zip", {"abc", "*vonra.zip"}},
      {"  one\u2003two\u00a0 three\v", {"one", "two", "three"}},
      {" \t\r ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Fields(c.text), c.fields);
  }
}

}  // namespace
}  // namespace vonra
