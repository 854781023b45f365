/*
 * Tests the desktop side of app registration. desktopExec turns an argv into a desktop entry's
 * Exec value or refuses it, and Register and Unregister write and remove the application entry
 * under XDG_DATA_HOME. The ApplicationEntry fixture points XDG_DATA_HOME at a temporary folder, so
 * the entry's path is known. Register reports what it left alone, and an entry it did not write,
 * whether a plain file or a symlink, stays unchanged through both calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "appreg/appreg.h"
#include "base/build_settings.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::appreg {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExec, QuotesAndEscapesAsDesktopsReadItBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;     // the Exec value
    std::string refusal;  // or the error
  };
  // Arguments holding blanks, quotes or characters such as ? & # are quoted, an empty one becomes
  // "", and tab, newline and carriage return are written as \t, \n and \r inside quotes; any other
  // control character, invalid UTF-8, or "=" in the program's path is refused.
  const Case cases[] = {
      {{"xdg-open", "https://app.vonra.io/dashboard"},
       "xdg-open https://app.vonra.io/dashboard",
       ""},
      {{"/opt/Ann Lee/vonra", "up"}, R"("/opt/Ann Lee/vonra" up)", ""},
      // A percent sign would start a field code, in quotes or not.
      {{"/bin/x", "100%", "a b%"}, R"(/bin/x 100%% "a b%%")", ""},
      // Inside quotes a backslash escapes " ` $ and \; the value's own
      // escapes then write every backslash twice.
      {{"/bin/x", "a$b"}, R"(/bin/x "a\\$b")", ""},
      {{"/bin/x", R"(a\b)"}, R"(/bin/x "a\\\\b")", ""},
      {{"/bin/x", R"(say "hi")"}, R"(/bin/x "say \\"hi\\"")", ""},
      {{"/bin/x", "back`tick"}, R"(/bin/x "back\\`tick")", ""},
      {{"/bin/x", "https://h/?a=1&b=2#top"}, R"(/bin/x "https://h/?a=1&b=2#top")", ""},
      {{"/bin/x", "~/it's (here); <a>|*"}, R"(/bin/x "~/it's (here); <a>|*")", ""},
      {{"/bin/x", "two\nlines", "a\tb", "cr\r"}, R"(/bin/x "two\nlines" "a\tb" "cr\r")", ""},
      {{"/bin/x", ""}, R"(/bin/x "")", ""},
      {{"/home/Z\xc3\xbcrich/x"}, "/home/Z\xc3\xbcrich/x", ""},
      {{"/bin/x", "bell\a"},
       "",
       R"(a desktop entry cannot hold "bell\a": only UTF-8 text without control characters other than tab and line breaks)"},
      {{"/bin/x", "l\xe9on"},
       "",
       R"(a desktop entry cannot hold "l\xe9on": only UTF-8 text without control characters other than tab and line breaks)"},
      {{"/opt/a=b/x"},
       "",
       R"(a desktop entry cannot run "/opt/a=b/x": a program's name may not contain "=")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + c.refusal);
    auto exec = desktopExec(c.argv);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(exec);
      EXPECT_EQ(exec.error().Message(), c.refusal);
    } else {
      ASSERT_TRUE(exec) << exec.error().Message();
      EXPECT_EQ(*exec, c.want);
    }
  }
}

class ApplicationEntry : public ::testing::Test {
 protected:
  // With data/ under the temporary home as XDG_DATA_HOME, entry_ is where Register is expected to
  // write.
  ApplicationEntry() { home_.Set("XDG_DATA_HOME", (home_.Root() / "data").string()); }

  support::TempHome home_;
  fs::path dir_ = home_.Root() / "data" / "vonraio";
  fs::path entry_ = home_.Root() / "data" / "applications" / "vonraio.desktop";
};

TEST_F(ApplicationEntry, RegisterWritesTheDesktopEntryAndUnregisterRemovesIt) {
  auto registered = Register(dir_, "1.2.3");
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->left_alone.empty());
  const std::string text = support::ReadText(entry_);
  // The file must match desktopEntryText byte for byte, and its Exec line opens the dashboard
  // through xdg-open.
  EXPECT_EQ(text, *desktopEntryText("1.2.3"));
  EXPECT_NE(text.find("\nExec=xdg-open " + std::string(build::kDashboardURL) + "/dashboard\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nX-Vonraio-Version=1.2.3\n"), std::string::npos);
  ASSERT_TRUE(Register(dir_, "1.2.4")) << "written again over it";
  EXPECT_EQ(support::ReadText(entry_), *desktopEntryText("1.2.4"));
  ASSERT_TRUE(Unregister());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_TRUE(Unregister()) << "nothing to remove is success";
}

TEST_F(ApplicationEntry, AnEntryOfTheUsersOwnIsLeftAloneBothWays) {
  // What may sit at the entry's place that Register did not write.
  struct Case {
    std::string what;
    std::function<void(const fs::path& entry, const fs::path& root)> make;
  };
  const Case cases[] = {
      {"another program's entry of that name",
       [](const fs::path& entry, const fs::path&) {
         std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=vonraio (mine)\n"
                                 "Exec=/opt/mine/vonra up\n";
       }},
      {"a link to an entry of ours elsewhere",
       [](const fs::path& entry, const fs::path& root) {
         std::ofstream(root / "kept.desktop") << *desktopEntryText("0.0.1");
         fs::create_symlink(root / "kept.desktop", entry);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(entry_.parent_path());
    c.make(entry_, home_.Root());
    const std::string before = support::ReadText(entry_);
    // Recording whether it was a link lets the later check catch a link replaced by a regular file
    // holding the same text.
    const bool link = fs::is_symlink(entry_);

    auto registered = Register(dir_, "1.2.3");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->left_alone, entry_);
    EXPECT_EQ(support::ReadText(entry_), before);
    ASSERT_TRUE(Unregister());
    EXPECT_EQ(support::ReadText(entry_), before);
    EXPECT_EQ(fs::is_symlink(entry_), link);
    // Removing it frees the place for the next case to create its own entry.
    fs::remove(entry_);
  }
}

}  // namespace
}  // namespace vonra::appreg
