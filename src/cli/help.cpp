// The generated help of a command and the "help" command.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/console.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/suggest.h"

namespace vonra::cli {
namespace {

// Command names are padded to at least this width so short lists line up
// like long ones.
constexpr std::size_t kMinNameWidth = 11;

std::string trimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

// Every line is "  -x, --name type" or "      --name type", padded to one
// column for the usage text.
std::string optionsText(const Command& command) {
  const std::vector<Option> options = ListedOptions(command);
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Option& option : options) {
    std::string left = option.shorthand != 0
                           ? fmt::format("  -{}, --{}", option.shorthand, option.name)
                           : fmt::format("      --{}", option.name);
    if (option.text != nullptr) left += " string";
    std::string right = option.usage;
    if (option.text != nullptr && !option.default_text.empty()) {
      right += fmt::format(" (default {})", Quote(option.default_text));
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string text;
  for (const auto& [left, right] : lines) {
    text += fmt::format("{:<{}}   {}\n", left, width, right);
  }
  return text;
}

std::string usageText(const Command& command) {
  std::vector<const Command*> children = ListedChildren(command);
  std::string text = "Usage:";
  if (command.handler) {
    std::string line =
        command.Parent() != nullptr ? command.Parent()->Path() + " " + command.use : command.use;
    text += "\n  " + line + " [flags]";
  }
  if (!children.empty()) text += "\n  " + command.Path() + " [command]";
  if (!command.aliases.empty()) {
    text += "\n\nAliases:\n  " + command.Name();
    for (const std::string& alias : command.aliases)
      text += ", " + alias;
  }
  if (!children.empty()) {
    std::size_t width = kMinNameWidth;
    for (const Command* child : children)
      width = std::max(width, child->Name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* child : children) {
      text += fmt::format("\n  {:<{}} {}", child->Name(), width, child->short_text);
    }
  }
  text += "\n\nFlags:\n" + trimTrailingSpace(optionsText(command));
  if (!children.empty()) {
    text += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                        command.Path());
  }
  return text + "\n";
}

}  // namespace

std::vector<const Command*> ListedChildren(const Command& command) {
  std::vector<const Command*> listed;
  for (const auto& child : command.Children()) {
    if (!child->hidden) listed.push_back(child.get());
  }
  std::sort(listed.begin(), listed.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return listed;
}

std::vector<Option> ListedOptions(const Command& command) {
  std::vector<Option> options;
  for (const Option& option : command.Options()) {
    if (!option.hidden) options.push_back(option);
  }
  if (command.FindOption("help") == nullptr) {
    Option help;
    help.name = "help";
    help.shorthand = command.FindShorthand('h') != nullptr ? '\0' : 'h';
    help.usage = "help for " + command.Name();
    options.push_back(std::move(help));
  }
  std::sort(options.begin(), options.end(),
            [](const Option& a, const Option& b) { return a.name < b.name; });
  return options;
}

std::string HelpText(const Command& command) {
  std::string about =
      trimTrailingSpace(command.long_text.empty() ? command.short_text : command.long_text);
  std::string text = about.empty() ? "" : about + "\n\n";
  return text + usageText(command);
}

std::unique_ptr<Command> NewHelpCommand(const Command& root) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_text = "Help about any command";
  help->long_text = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      root.Name());
  help->handler = [&root](const Args& args) -> Result<void> {
    const Command* target = &root;
    for (const std::string& word : args) {
      const Command* child = target->FindChild(word);
      if (child == nullptr) {
        // Below the root a further word is an argument, as on the command line.
        if (target != &root) break;
        return Fail(
            Error(fmt::format("unknown help topic {}{}", Quote(word), suggestionText(root, word))));
      }
      target = child;
    }
    Outf("{}", HelpText(*target));
    return Ok();
  };
  return help;
}

}  // namespace vonra::cli
