#include "base/utf16.h"

#include <gtest/gtest.h>

#include <istream>
#include <vector>

namespace vonra {
namespace {

TEST(UTF16, ConvertsBothWaysWithReplacementForWhatIsNotText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"\u2713  Started.", u"\u2713  Started."},
      {"Zo\u00eb \u2014 \u2026", u"Zo\u00eb \u2014 \u2026"},
      {"\U0001F600", u"\xD83D\xDE00"},  // a surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(UTF16FromUTF8(c.utf8), c.utf16);
    EXPECT_EQ(UTF8FromUTF16(c.utf16), c.utf8);
  }
  // Each byte that is not UTF-8 stands for one U+FFFD.
  EXPECT_EQ(UTF16FromUTF8("a\xff"
                          "b"),
            u"a\xFFFD"
            "b");
  EXPECT_EQ(UTF16FromUTF8("\xE2\x9C"), u"\xFFFD\xFFFD");            // a cut-off character
  EXPECT_EQ(UTF16FromUTF8("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");  // an encoded surrogate
  // Unpaired surrogates become U+FFFD.
  EXPECT_EQ(UTF8FromUTF16(u"a\xD83D"), "a\uFFFD");
  EXPECT_EQ(UTF8FromUTF16(u"\xDE00\xD83D"
                          "b"),
            "\uFFFD\uFFFD"
            "b");
}

TEST(WholeUTF8Prefix, LeavesOutOnlyACharacterStillToBeCompleted) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u2713", 3},
      {"a\xE2", 1},         // first byte of ✓
      {"a\xE2\x9C", 1},     // two of its three
      {"\xF0\x9F\x98", 0},  // three of 😀's four
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},   // first byte of é
      {"a\xff", 2},  // never valid: stands as U+FFFD
      {"a\x80", 2},  // a stray continuation byte
      {"a\xE2"
       "b",
       3},              // broken by what follows
      {"\xE0\x80", 2},  // overlong: can never complete
      {"\xED\xA0", 2},  // a surrogate: can never complete
      {"\xF4\x90", 2},  // past U+10FFFF
      {"\xC0", 1},      // never a lead byte
      {"\x80\x80\x80", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(WholeUTF8Prefix(c.text), c.want);
  }
}

TEST(UTF16FromUTF8Pieces, ACharacterSplitBetweenWritesComesOutWhole) {
  // Whatever the cut, the pieces give what the whole text gives.
  const std::string texts[] = {
      "\u2713  Started.\n", "Zo\u00eb \u2014 \U0001F600 \u2026",
      "bad \xff byte, cut \xE2\x9C"
      "x",  // broken input stays broken the same way
  };
  for (const std::string& text : texts) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        SCOPED_TRACE(testing::PrintToString(text) + " cut at " + std::to_string(i) + ", " +
                     std::to_string(j));
        UTF16FromUTF8Pieces pieces;
        std::u16string got = pieces.Convert(std::string_view(text).substr(0, i));
        got += pieces.Convert(std::string_view(text).substr(i, j - i));
        got += pieces.Convert(std::string_view(text).substr(j));
        EXPECT_EQ(got, UTF16FromUTF8(text));
      }
    }
  }
  // A started character that the next write does not complete is U+FFFD.
  UTF16FromUTF8Pieces pieces;
  EXPECT_EQ(pieces.Convert("\xE2\x9C"), u"");
  EXPECT_EQ(pieces.Convert("!"), u"\xFFFD\xFFFD!");
}

TEST(UTF8FromUTF16Pieces, ASurrogatePairSplitBetweenReadsComesOutWhole) {
  const std::u16string text = u"ja \xD83D\xDE00 \u00eb\r\n";
  for (std::size_t i = 0; i <= text.size(); ++i) {
    SCOPED_TRACE(i);
    UTF8FromUTF16Pieces pieces;
    std::string got = pieces.Convert(std::u16string_view(text).substr(0, i));
    got += pieces.Convert(std::u16string_view(text).substr(i));
    got += pieces.Finish();
    EXPECT_EQ(got, UTF8FromUTF16(text));
  }
  UTF8FromUTF16Pieces pieces;
  EXPECT_EQ(pieces.Convert(u"a\xD83D"), "a");
  EXPECT_EQ(pieces.Finish(), "\uFFFD");  // the input ended on half a pair
}

TEST(UTF8FromUTF16Buf, ReadsLinesTypedAtAConsoleAsUTF8) {
  // What a console gives, one read at a time: a line may take several
  // reads, and a pair may be cut between them.
  std::vector<std::u16string> reads = {u"Zo", u"\u00eb \xD83D", u"\xDE00\r\n", u"  YES\r\n"};
  std::size_t next = 0;
  UTF8FromUTF16Buf buf([&]() -> std::optional<std::u16string> {
    if (next == reads.size()) return std::nullopt;  // end of input
    return reads[next++];
  });
  std::istream in(&buf);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "Zo\u00eb \U0001F600\r");
  std::string word;
  ASSERT_TRUE(in >> word);
  EXPECT_EQ(word, "YES");
  EXPECT_FALSE(in >> word);
}

}  // namespace
}  // namespace vonra
