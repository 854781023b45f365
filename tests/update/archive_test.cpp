// Unpacking: every member lands directly in the folder under its last name
// element, whatever it was stored under, and nothing is written outside it.
#include <gmock/gmock.h>

#include <set>

#include "base/text.h"
#include "fixture.h"

namespace vonra::update {
namespace {

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

TEST(EntryFileName, KeepsOnlyTheLastElement) {
  struct Case {
    std::string_view name;
    std::string file;
  };
  const Case cases[] = {
      {"vonra", "vonra"},
      {"release/bin/vonra", "vonra"},
      {"release\\bin\\vonra", "vonra"},
      {"mixed/sep\\vonra", "vonra"},
      {"release/bin/", "bin"},
      {"../../etc/cron.d/x", "x"},
      {"..\\..\\x", "x"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\System32\\x.dll", "x.dll"},
      {"C:x", "x"},
      {"\\\\host\\share\\dir\\x", "x"},
      {"//host/share/x", "x"},
      {"..", ".."},
      {"a/..", ".."},
      // Nothing left: skipped.
      {"", "."},
      {"/", "\\"},
      {"\\\\\\", "\\"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\", "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entryFileName(c.name), c.file);
  }
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out_); }
  support::TempHome env_;
  fs::path parent_ = env_.Root() / "parent";
  fs::path out_ = parent_ / "out";
};

TEST_F(ExtractTest, WritesEveryFileDirectlyIntoTheFolder) {
  const std::string zip = MakeZip(env_.Root(), {
                                                   {"pkg/", "", true},
                                                   {"pkg/bin/vonra", "new program"},
                                                   {"pkg\\bin\\vonrad", "daemon"},
                                                   {"../../escape1", "1"},
                                                   {"..\\..\\escape2", "2"},
                                                   {"C:\\Windows\\escape3", "3"},
                                                   {"\\\\host\\share\\escape4", "4"},
                                                   {"/abs/escape5", "5"},
                                                   {"D:", "skipped"},
                                                   {"/", "skipped"},
                                                   {"\\", "skipped"},
                                                   {"\\\\host\\share", "skipped"},
                                                   {"old/vonra", "replaced"},
                                               });
  // "old/vonra" comes later and replaces the first "vonra".
  std::ofstream(env_.Root() / "a.zip", std::ios::binary) << zip;
  auto ok = extractZip(env_.Root() / "a.zip", out_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Entries(out_), (std::set<std::string>{"vonra", "vonrad", "escape1", "escape2",
                                                  "escape3", "escape4", "escape5"}));
  EXPECT_EQ(ReadText(out_ / "vonra"), "replaced");
  EXPECT_EQ(ReadText(out_ / "vonrad"), "daemon");
  EXPECT_EQ(fs::status(out_ / "vonrad").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(Entries(parent_), std::set<std::string>{"out"}) << "nothing outside the folder";
  EXPECT_EQ(Entries(env_.Root()).count("escape1"), 0u);
}

TEST_F(ExtractTest, StopsAtAMemberThatNamesTheParent) {
  const std::string zip =
      MakeZip(env_.Root(), {{"first", "1"}, {"x/..", "escape"}, {"after", "never"}});
  std::ofstream(env_.Root() / "a.zip", std::ios::binary) << zip;
  auto ok = extractZip(env_.Root() / "a.zip", out_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "open " + (out_ / "..").string() + ": is a directory");
  EXPECT_EQ(Entries(out_), std::set<std::string>{"first"});
  EXPECT_EQ(Entries(parent_), std::set<std::string>{"out"});
}

// Whatever is in the folder under a member's name is replaced, never
// written through: a link planted there leads nowhere.
TEST_F(ExtractTest, NeverWritesThroughALinkInTheFolder) {
  const fs::path victim = parent_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, out_ / "vonra");
  fs::create_symlink(parent_ / "made-through-link", out_ / "vonrad");
  const std::string zip = MakeZip(env_.Root(), {{"vonra", "new program"}, {"vonrad", "daemon"}});
  std::ofstream(env_.Root() / "a.zip", std::ios::binary) << zip;
  auto ok = extractZip(env_.Root() / "a.zip", out_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadText(victim), "keep");
  EXPECT_FALSE(fs::exists(parent_ / "made-through-link"));
  for (const char* name : {"vonra", "vonrad"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out_ / name))) << name;
  }
  EXPECT_EQ(ReadText(out_ / "vonra"), "new program");
}

// A member name is outside text: an error shows it quoted when it holds
// what a terminal would act on.
TEST_F(ExtractTest, QuotesAMemberNameThatIsNotPrintable) {
  const std::string name = std::string(300, 'a') + "\x1b]0;owned\x07";
  const std::string zip = MakeZip(env_.Root(), {{name, "x"}});
  std::ofstream(env_.Root() / "a.zip", std::ios::binary) << zip;
  auto ok = extractZip(env_.Root() / "a.zip", out_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "open " + Quote((out_ / name).string()) + ": file name too long");
}

// Bounds on what an archive may unpack to: the sizes it declares are
// weighed before anything is written, and what is written is counted,
// since a zip may declare less than it holds.
TEST_F(ExtractTest, StopsAtTheBoundsOnWhatItUnpacks) {
  const std::string kilobytes4(4096, 'z');
  const std::string bytes800(800, 'z');
  const UnpackOptions small{.max_member = 1024, .max_total = 2048};
  const std::string member_bound =
      "zip: \"vonra\" unpacks to more than 1 KiB \u2014 refusing to install";
  const std::string total_bound =
      "zip: the archive unpacks to more than 2 KiB \u2014 refusing to install";
  struct Case {
    std::string label;
    std::string zip;
    UnpackOptions options;
    std::string error;
    bool may_write;  // whether members may be written before it stops
  };
  const Case cases[] = {
      {"one member too large", MakeZip(env_.Root(), {{"vonrad", "d"}, {"vonra", kilobytes4}}),
       small, member_bound, false},
      {"too much together",
       MakeZip(env_.Root(), {{"a", bytes800}, {"b", bytes800}, {"vonra", bytes800}}), small,
       total_bound, false},
      {"a member that declares less",
       WithDeclaredSizes(MakeZip(env_.Root(), {{"vonra", kilobytes4}}), {10}), small, member_bound,
       true},
      {"members that declare less",
       WithDeclaredSizes(MakeZip(env_.Root(), {{"a", bytes800}, {"b", bytes800}, {"c", bytes800}}),
                         {1, 1, 1}),
       small, total_bound, true},
      // The product's own bounds.
      {"a member that declares 300 MiB",
       WithDeclaredSizes(MakeZip(env_.Root(), {{"vonra", "x"}}), {300u << 20}),
       {},
       "zip: \"vonra\" unpacks to more than 256 MiB \u2014 refusing to install",
       false},
      {"members that declare 600 MiB",
       WithDeclaredSizes(MakeZip(env_.Root(), {{"a", "x"}, {"b", "x"}, {"c", "x"}}),
                         {200u << 20, 200u << 20, 200u << 20}),
       {},
       "zip: the archive unpacks to more than 512 MiB \u2014 refusing to install",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    fs::create_directories(out_);
    std::ofstream(env_.Root() / "a.zip", std::ios::binary | std::ios::trunc) << c.zip;
    auto ok = extractZip(env_.Root() / "a.zip", out_, c.options);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.error);
    EXPECT_TRUE(ok.error().Is(kTooLarge));
    std::uintmax_t written = 0;
    for (const auto& e : fs::directory_iterator(out_))
      written += fs::file_size(e.path());
    if (c.may_write) {
      EXPECT_LE(written, c.options.max_total);
    } else {
      EXPECT_TRUE(Entries(out_).empty()) << "refused before writing";
    }
  }
}

TEST_F(ExtractTest, ReportsWhatIsNoZip) {
  std::ofstream(env_.Root() / "a.zip", std::ios::binary) << "PK but not really";
  auto ok = extract(env_.Root() / "a.zip", out_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "zip: not a zip archive");
  EXPECT_TRUE(Entries(out_).empty());
}

}  // namespace
}  // namespace vonra::update
