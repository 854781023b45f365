// The completion scripts as the shells run them: each script is loaded into
// the real bash and fish and asked what completes a command line; zsh, which
// completes only on a terminal, checks the script's syntax and loads it into
// its completion system.
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "cli/root.h"
#include "process/process.h"
#include "support/temp_home.h"

namespace vonra::cli {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words)
    out += (out.empty() ? "" : " ") + w;
  return out;
}

// The words of `output`'s lines up to a tab (fish adds a help text after it),
// sorted, joined by blanks.
std::string offered(const std::string& output) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (!line.empty()) words.push_back(line.substr(0, line.find('\t')));
    at = end + 1;
  }
  std::sort(words.begin(), words.end());
  return joined(words);
}

class CompletionTest : public ::testing::Test {
 protected:
  fs::path script(std::string_view shell) {
    auto root = NewRootCommand();
    auto text = CompletionScript(*root, shell);
    EXPECT_TRUE(text) << text.error().Message();
    const fs::path path = home_.Root() / (std::string("vonra.") + std::string(shell));
    EXPECT_TRUE(WriteFileAtomic(path, text.value_or(""), fs::perms::owner_all));
    return path;
  }

  process::RunResult run(const std::string& shell, std::vector<std::string> args) {
    return process::Run(
        process::Command{.name = shell, .args = std::move(args), .env = {}, .dir = {}});
  }

  support::TempHome home_;
};

struct Case {
  std::vector<std::string> words;  // the command line; the last word is at the cursor
  std::string want;                // what is offered, sorted
};

// What both shells offer alike.
const std::vector<Case> kCases = {
    {{"vonra", "se"}, "service"},
    {{"vonra", ""},
     "completion doctor help install login service ssh status uninstall up update version"},
    {{"vonra", "service", "st"}, "start status stop"},
    // Hidden commands and their aliases are not offered.
    {{"vonra", "service", "re"}, ""},
    {{"vonra", "service", "in"}, ""},
    {{"vonra", "completion", ""}, "bash fish zsh"},
    {{"vonra", "completion", "bash", ""}, ""},
    // Hidden options are not offered; -h/--help always are.
    {{"vonra", "uninstall", "--"}, "--help --purge --yes"},
    {{"vonra", "install", "--"}, "--help"},
    {{"vonra", "doctor", "--"}, "--help --json"},
    // An option's value is not a command word, and flags stand anywhere.
    {{"vonra", "--help", "up", "--l"}, "--log-file"},
    {{"vonra", "login", "--name", "service", ""}, ""},
    {{"vonra", "ssh", "-l", "root", "box", "--u"}, "--user"},
    {{"vonra", "up", "extra", "--l"}, "--log-file"},
    // After "--" everything is ssh's remote command.
    {{"vonra", "ssh", "box", "--", "--u"}, ""},
};

TEST_F(CompletionTest, BashCompletesCommandsAliasesAndFlagsFromTheTree) {
  const fs::path path = script("bash");
  // The script registers itself for vonra, as bash-completion loads it.
  const std::string driver =
      "source \"$1\"; shift\n"
      "complete -p vonra >&2 || exit 9\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
      "_vonra\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::vector<Case> cases = kCases;
  // readline cuts --name=value at "=" into three words.
  cases.push_back({{"vonra", "login", "--url", "=", "https://x", "--t"}, "--token"});
  cases.push_back({{"vonra", "uninstall", "-"}, "--help --purge --yes -h"});
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.words));
    std::vector<std::string> args = {"--norc", "--noprofile", "-c", driver, "bash", path.string()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const process::RunResult r = run("bash", args);
    ASSERT_TRUE(r.ok()) << r.output;
    // Output is standard output and error together: the registration line
    // comes first.
    const std::string registration = "complete -F _vonra vonra\n";
    ASSERT_EQ(r.output.substr(0, registration.size()), registration) << r.output;
    EXPECT_EQ(offered(r.output.substr(registration.size())), c.want);
  }
}

TEST_F(CompletionTest, FishCompletesCommandsAliasesAndFlagsFromTheTree) {
  const fs::path path = script("fish");
  home_.Set("XDG_CONFIG_HOME", (home_.Root() / "fish-config").string());
  home_.Set("XDG_DATA_HOME", (home_.Root() / "fish-data").string());
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.words));
    const process::RunResult r =
        run("fish", {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", path.string(),
                     joined(c.words)});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(offered(r.output), c.want) << r.output;
  }
}

TEST_F(CompletionTest, ZshLoadsTheScriptIntoItsCompletionSystem) {
  const fs::path path = script("zsh");
  const process::RunResult syntax = run("zsh", {"-n", path.string()});
  EXPECT_TRUE(syntax.ok()) << syntax.output;
  // Sourced after compinit it registers itself for vonra.
  const process::RunResult loaded =
      run("zsh", {"-f", "-c",
                  "autoload -Uz compinit && compinit -u -D && source \"$1\" && "
                  "print -r -- \"$_comps[vonra]\"",
                  "zsh", path.string()});
  ASSERT_TRUE(loaded.ok()) << loaded.output;
  EXPECT_EQ(loaded.output, "_vonra\n");
}

TEST(CompletionCommand, RefusesAShellItHasNoScriptFor) {
  auto root = NewRootCommand();
  EXPECT_FALSE(CompletionScript(*root, "tcsh"));
  const Command* completion = root->FindChild("completion");
  ASSERT_NE(completion, nullptr);
  for (const Args& args : {Args{}, Args{"tcsh"}, Args{"bash", "zsh"}}) {
    SCOPED_TRACE(args.size());
    EXPECT_FALSE(completion->args_rule(args));
  }
  EXPECT_TRUE(completion->args_rule({"fish"}));
}

}  // namespace
}  // namespace vonra::cli
