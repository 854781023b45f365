#include "cli/options_parser.h"

#include <array>
#include <string_view>

#include "base/text.h"

namespace vonra::cli {
namespace {

bool isOption(std::string_view word) {
  return word.size() > 1 && word[0] == '-';
}

// The values a boolean option accepts after "=", as people write them.
Result<bool> parseBool(std::string_view value, std::string_view option) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (value == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (value == f) return false;
  }
  return Fail(
      Errorf("invalid argument {} for {} flag: want true or false", Quote(value), Quote(option)));
}

// Resolves options by name for one command, adding the help option that
// every command has.
class OptionTable {
 public:
  OptionTable(const Command& command, bool* help) : command_(command) {
    help_.name = "help";
    help_.shorthand = 'h';
    help_.flag = help;
  }

  const Option* byName(std::string_view name) const {
    if (const Option* o = command_.FindOption(name)) return o;
    return name == help_.name ? &help_ : nullptr;
  }
  const Option* byShorthand(char c) const {
    if (const Option* o = command_.FindShorthand(c)) return o;
    return c == help_.shorthand ? &help_ : nullptr;
  }

 private:
  const Command& command_;
  Option help_;
};

// --name, --name=value, --name value. Advances `i` past a value taken from
// the next word.
Result<void> parseLong(const OptionTable& table, const Args& args, std::size_t& i) {
  std::string_view word = args[i];
  std::string_view body = word.substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Fail(Errorf("bad flag syntax: {}", word));
  }
  std::size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  const Option* option = table.byName(name);
  if (option == nullptr) return Fail(Errorf("unknown flag: --{}", name));
  std::string display = fmt::format("--{}", name);
  if (option->flag != nullptr) {
    if (eq == std::string_view::npos) {
      *option->flag = true;
      return Ok();
    }
    auto value = parseBool(body.substr(eq + 1), display);
    if (!value) return Fail(value.error());
    *option->flag = *value;
    return Ok();
  }
  if (eq != std::string_view::npos) {
    *option->text = std::string(body.substr(eq + 1));
  } else if (i + 1 < args.size()) {
    *option->text = args[++i];
  } else {
    return Fail(Errorf("flag needs an argument: {}", display));
  }
  return Ok();
}

// -x, -xvalue, -x=value, -x value, and boolean shorthands bundled (-ab).
Result<void> parseShort(const OptionTable& table, const Args& args, std::size_t& i) {
  std::string_view word = args[i];
  std::string_view letters = word.substr(1);
  while (!letters.empty()) {
    char c = letters[0];
    const Option* option = table.byShorthand(c);
    if (option == nullptr) return Fail(Errorf("unknown shorthand flag: '{}' in {}", c, word));
    std::string_view rest = letters.substr(1);
    if (option->flag != nullptr) {
      if (!rest.empty() && rest[0] == '=') {
        auto value = parseBool(rest.substr(1), fmt::format("-{}", c));
        if (!value) return Fail(value.error());
        *option->flag = *value;
        return Ok();
      }
      *option->flag = true;
      letters = rest;
      continue;
    }
    if (!rest.empty()) {
      if (rest[0] == '=') rest.remove_prefix(1);
      *option->text = std::string(rest);
    } else if (i + 1 < args.size()) {
      *option->text = args[++i];
    } else {
      return Fail(Errorf("flag needs an argument: '{}' in {}", c, word));
    }
    return Ok();
  }
  return Ok();
}

}  // namespace

Result<ParsedLine> parseOptions(const Command& command, const Args& args) {
  ParsedLine parsed;
  OptionTable table(command, &parsed.help);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      parsed.positional.insert(parsed.positional.end(), args.begin() + static_cast<long>(i) + 1,
                               args.end());
      break;
    }
    if (!isOption(word)) {
      parsed.positional.push_back(word);
      continue;
    }
    auto ok = word.starts_with("--") ? parseLong(table, args, i) : parseShort(table, args, i);
    if (!ok) return Fail(ok.error());
  }
  return parsed;
}

std::size_t firstWord(const Command& command, const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "--") break;
    if (!isOption(word)) return i;
    // Skip the value of a known string option written as a separate word,
    // so that `--log-file up` does not read "up" as a command.
    const Option* option = nullptr;
    if (word.starts_with("--")) {
      if (word.find('=') == std::string_view::npos) option = command.FindOption(word.substr(2));
    } else if (word.size() == 2) {
      option = command.FindShorthand(word[1]);
    }
    if (option != nullptr && option->text != nullptr) ++i;
  }
  return args.size();
}

}  // namespace vonra::cli
