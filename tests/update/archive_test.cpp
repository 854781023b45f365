// Unpacking: every member lands directly in the folder under its last name
// element, whatever it was stored under, and nothing is written outside it.
#include <gmock/gmock.h>

#include <set>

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

TEST_F(ExtractTest, ReportsWhatIsNoZip) {
  std::ofstream(env_.Root() / "a.zip", std::ios::binary) << "PK but not really";
  auto ok = extract(env_.Root() / "a.zip", out_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "zip: not a zip archive");
  EXPECT_TRUE(Entries(out_).empty());
}

}  // namespace
}  // namespace vonra::update
