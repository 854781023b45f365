#include "cli/command.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "cli/handlers.h"
#include "cli/options_parser.h"
#include "cli/suggest.h"

namespace vonra::cli {
namespace {

// Every failure, of parsing or of a handler, leaves the tree this way: one
// whole message on standard error, then the error for the caller.
tl::unexpected<Error> report(Error error, std::string_view hint = {}) {
  if (error.Is(kAlreadyShown)) return Fail(std::move(error));
  Errf("Error: {}\n{}", error.Message(), hint);
  return Fail(std::move(error));
}

Error unknownCommand(const Command& root, const std::string& word) {
  std::string message = fmt::format("unknown command {} for {}", Quote(word), Quote(root.Path()));
  return Error(message + suggestionText(root, word));
}

}  // namespace

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddStringOption(std::string name, char shorthand, std::string* variable,
                              std::string usage, bool hidden) {
  Option option;
  option.name = std::move(name);
  option.shorthand = shorthand;
  option.usage = std::move(usage);
  option.hidden = hidden;
  option.text = variable;
  option.default_text = *variable;
  options_.push_back(std::move(option));
}

void Command::AddBoolOption(std::string name, bool* variable, std::string usage, bool hidden) {
  *variable = false;
  Option option;
  option.name = std::move(name);
  option.usage = std::move(usage);
  option.hidden = hidden;
  option.flag = variable;
  options_.push_back(std::move(option));
}

std::string Command::Name() const {
  return use.substr(0, use.find(' '));
}

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
    for (const std::string& alias : child->aliases) {
      if (alias == word) return child.get();
    }
  }
  return nullptr;
}

const Option* Command::FindOption(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const Option* Command::FindShorthand(char shorthand) const {
  if (shorthand == 0) return nullptr;
  for (const Option& option : options_) {
    if (option.shorthand == shorthand) return &option;
  }
  return nullptr;
}

Command::ArgsRule MinimumArgs(std::size_t n) {
  return [n](const Args& args) -> Result<void> {
    if (args.size() < n) {
      return Fail(Errorf("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return Ok();
  };
}

Command::ArgsRule OneValidArg(const Command& command) {
  return [&command](const Args& args) -> Result<void> {
    if (args.size() != 1) {
      return Fail(Errorf("accepts 1 arg(s), received {}", args.size()));
    }
    for (const std::string& word : command.valid_args) {
      if (word == args.front()) return Ok();
    }
    return Fail(Errorf("invalid argument {} for {}", Quote(args.front()), Quote(command.Path())));
  };
}

Result<void> Run(Command& root, const Args& args) {
  Command* command = &root;
  Args rest = args;
  // Descend while the first word names a child; the first word that does
  // not ends the descent and stays a positional argument, except at a root
  // with children, where it can only be a mistyped command.
  for (;;) {
    std::size_t i = firstWord(*command, rest);
    if (i == rest.size()) break;
    Command* child = command->FindChild(rest[i]);
    if (child == nullptr) {
      if (command == &root && !root.Children().empty()) {
        return report(unknownCommand(root, rest[i]),
                      fmt::format("Run '{} --help' for usage.\n", root.Path()));
      }
      break;
    }
    rest.erase(rest.begin() + static_cast<long>(i));
    command = child;
  }

  auto line = parseOptions(*command, rest);
  if (!line) return report(line.error());
  if (line->help || !command->handler) {
    Outf("{}", HelpText(*command));
    return Ok();
  }
  if (command->args_rule) {
    if (auto ok = command->args_rule(line->positional); !ok) return report(ok.error());
  }
  if (auto ok = command->handler(line->positional); !ok) return report(ok.error());
  return Ok();
}

}  // namespace vonra::cli
