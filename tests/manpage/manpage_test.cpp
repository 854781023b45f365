// The manual pages as man renders them: groff reads them without a warning,
// and what they say comes from the programs.
#include "manpage/manpage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/build_settings.h"
#include "base/file.h"
#include "cli/reference.h"
#include "cli/root.h"
#include "process/process.h"
#include "support/temp_home.h"

namespace vonra::manpage {
namespace {

namespace fs = std::filesystem;

TEST(RoffText, KeepsEveryCharacterAndNoLineReadsAsARequest) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"--log-file", "\\-\\-log\\-file"},
      {"a\\b", "a\\eb"},
      {".hidden request", "\\&.hidden request"},
      {"'quoted", "\\&'quoted"},
      {"one\n.two\n'three", "one\n\\&.two\n\\&'three"},
      {"mid.dle 'ok'", "mid.dle 'ok'"},
      {"open \u2014 closed", "open \\(em closed"},
      {"wait\u2026", "wait\\&.\\|.\\|."},
      {"Z\u00fcrich \u2713", "Z\\[u00FC]rich \\[u2713]"},
      {"bell\a and tab\t", "bell and tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roffText(c.text), c.want);
  }
}

TEST(RoffParagraphs, IndentedLinesKeepTheirLinesAndBlankLinesEndParagraphs) {
  EXPECT_EQ(roffParagraphs("First line\nsame paragraph.\n\nExamples:\n  vonra ssh gx10\n"
                           "  vonra  up\n\nLast."),
            ".PP\nFirst line\nsame paragraph.\n.PP\nExamples:\n.RS 2\n.nf\nvonra ssh gx10\n"
            "vonra  up\n.fi\n.RE\n.PP\nLast.\n");
}

class ManPageTest : public ::testing::Test {
 protected:
  // Renders `page` as man does, with every warning on; returns what groff
  // printed on standard error and the text.
  std::pair<std::string, std::string> render(const std::string& name, const std::string& page) {
    const fs::path file = home_.Root() / name;
    EXPECT_TRUE(WriteFileAtomic(file, page, fs::perms::owner_read | fs::perms::owner_write));
    const fs::path err = home_.Root() / (name + ".err");
    const process::RunResult groff = process::Run(
        process::Command{.name = "sh",
                         // Long lines, so that a phrase is never cut across two; plain
                         // characters, without the terminal's bold and underline.
                         .args = {"-c", "groff -man -Tutf8 -ww -rLL=400n -P-cbou \"$1\" 2>\"$2\"",
                                  "sh", file.string(), err.string()},
                         .env = {},
                         .dir = {}});
    EXPECT_TRUE(groff.ok()) << groff.output;
    // man itself, as a user runs it on a file (no pager).
    const process::RunResult man = process::Run(process::Command{
        .name = "man", .args = {"-l", "-P", "cat", file.string()}, .env = {}, .dir = {}});
    EXPECT_TRUE(man.ok()) << man.output;
    // groff draws a minus sign or a hyphen for "-"; the reader types "-".
    std::string text = groff.output;
    for (const std::string& dash : {std::string("\u2212"), std::string("\u2010")}) {
      for (std::size_t at = text.find(dash); at != std::string::npos; at = text.find(dash, at))
        text.replace(at, dash.size(), "-");
    }
    return {ReadFile(err).value_or("?"), text};
  }

  support::TempHome home_;
};

TEST_F(ManPageTest, VonraRendersWithoutWarningsAndListsWhatTheTreeLists) {
  for (const char* name : {"VONRA_CONTROL_URL", "VONRA_RELAY_URL", "VONRA_ORG_ID"})
    home_.Unset(name);
  auto root = cli::NewRootCommand();
  const std::string page = CommandPage(*root, build::kVersion);
  const auto [warnings, text] = render("vonra.1", page);
  EXPECT_EQ(warnings, "");
  EXPECT_NE(page.find(".TH VONRA 1 \"\" \"vonra " + std::string(build::kVersion) + "\""),
            std::string::npos);
  for (const char* shown :
       {"   vonra login\n", "   vonra service start\n",
        "   vonra ssh <device-name-or-id> [-- remote-command...]\n",
        "   vonra completion <bash|zsh|fish>\n", "Relay address (QUIC) (default \"",
        "Enrollment token from the dashboard", "Also delete this machine's enrollment key",
        "ENVIRONMENT", "FILES", "EXIT STATUS", "~/.vonra/config.json"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
  for (const cli::ReferenceEntry& entry : cli::kEnvironment)
    EXPECT_NE(text.find(entry.name), std::string::npos) << entry.name;
  // Hidden commands and options are not in it.
  for (const char* hidden : {"autostart-only", "program-dir", "   vonra service install\n",
                             "   vonra service uninstall\n"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(ManPageTest, VonradRendersWithoutWarningsWithItsOptionAndMenu) {
  const std::string page = DaemonPage(build::kVersion);
  const auto [warnings, text] = render("vonrad.1", page);
  EXPECT_EQ(warnings, "");
  for (const char* shown : {"--log-file", "write output to this file", "Open dashboard",
                            "Quit vonraio", "there is no window to open", "EXIT STATUS"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace vonra::manpage
