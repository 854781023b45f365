// A tree of commands and the parser that runs one of them: nested commands
// with aliases, hidden commands, per-command options, rules for the
// positional arguments, and generated help.
//
// A command line is read the way users of modern command-line tools expect:
// the leading words select a command from the root down and the first word
// that names no command ends the descent; options may stand before, between
// or after positional arguments; a lone "--" ends option parsing. Options are
// never inherited: each belongs to exactly one command. Every command also
// answers to -h/--help.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace vonra::cli {

using Args = std::vector<std::string>;

// One option of one command, bound to a variable that the command's handler
// reads after parsing. Exactly one of `text` and `flag` is set.
struct Option {
  std::string name;             // long name, used as --name
  char shorthand = 0;           // one-letter form (-x), or 0 for none
  std::string usage;            // one line of help
  bool hidden = false;          // parsed, but not listed in help
  std::string* text = nullptr;  // a string option's variable
  bool* flag = nullptr;         // a boolean option's variable (takes no value)
  std::string default_text;     // a string option's default, shown in help when not empty
};

class Command {
 public:
  // Checks the positional arguments before the handler runs.
  using ArgsRule = std::function<Result<void>(const Args&)>;
  // Runs the command with its positional arguments; the options have been
  // written to their variables by then.
  using Handler = std::function<Result<void>(const Args&)>;

  // The command word, followed for some commands by a synopsis of its
  // arguments that the help shows ("ssh <device> [-- command...]").
  std::string use;
  std::vector<std::string> aliases;
  std::string short_text;  // one line, shown in command lists
  std::string long_text;   // shown by the command's own help; short_text where empty
  bool hidden = false;     // works, but is not listed
  ArgsRule args_rule;      // none: any number of positional arguments
  // The words its first positional argument may be, where the command
  // knows them ("bash", "zsh", "fish"); shell completion offers them.
  std::vector<std::string> valid_args;
  Handler handler;  // none: the command prints its help

  // Adds a child command and returns it.
  Command& Add(std::unique_ptr<Command> child);

  // Binds a string option to `*variable`; its current value is the default.
  void AddStringOption(std::string name, char shorthand, std::string* variable, std::string usage,
                       bool hidden = false);
  // Binds a boolean option to `*variable`, which starts false.
  void AddBoolOption(std::string name, bool* variable, std::string usage, bool hidden = false);

  // The command word: the first word of `use`.
  std::string Name() const;
  // The words from the root down to this command ("vonra service start").
  std::string Path() const;
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  const std::vector<Option>& Options() const { return options_; }

  // The child selected by `word` (its name or an alias), or null.
  Command* FindChild(std::string_view word) const;
  // The option called `name` (long form) or `shorthand`, or null.
  const Option* FindOption(std::string_view name) const;
  const Option* FindShorthand(char shorthand) const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Option> options_;
};

// An argument rule: at least `n` positional arguments.
Command::ArgsRule MinimumArgs(std::size_t n);
// An argument rule: exactly one positional argument, one of `command`'s
// valid_args.
Command::ArgsRule OneValidArg(const Command& command);

// Runs the command line `args` (the program name left out) through the tree
// below `root`: selects the command, parses its options, checks its
// arguments, then runs its handler, or prints its help when it has none or
// when -h/--help was given. Help goes to standard output. A failure of
// parsing or of the handler is reported on standard error as "Error: " and
// its text (for an unknown command followed by a hint to the root's help)
// and returned, so that the caller can end the process.
[[nodiscard]] Result<void> Run(Command& root, const Args& args);

// The commands below `command` that help lists: not hidden, in
// alphabetical order.
std::vector<const Command*> ListedChildren(const Command& command);
// The options that help lists for `command`: not hidden, with -h/--help,
// sorted by name.
std::vector<Option> ListedOptions(const Command& command);

// The help of `command`: its long text, usage lines, aliases, the commands
// below it in alphabetical order, and its options, each without the hidden
// ones.
std::string HelpText(const Command& command);

// The "help [command]" command, which prints the help of the command that
// its arguments name below `root`.
std::unique_ptr<Command> NewHelpCommand(const Command& root);

}  // namespace vonra::cli
