// Takes a command's options out of its part of the command line.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "cli/command.h"

namespace vonra::cli {

struct ParsedLine {
  Args positional;    // what is left once the options are taken out, in order
  bool help = false;  // -h or --help was given
};

// Reads `args` against the options of `command` (and -h/--help, which every
// command has), writing each option's value to its variable. Forms:
// --name, --name=value, --name value (string options), -x, -xvalue, -x=value,
// -x value, bundled boolean shorthands (-ab); "--" makes every later word
// positional; "-" alone is positional.
[[nodiscard]] Result<ParsedLine> parseOptions(const Command& command, const Args& args);

// Index in `args` of the first word that is neither an option of `command`
// nor the value of one, or `args.size()` when there is none before "--".
// Used while descending the tree, before the command is known for certain.
std::size_t firstWord(const Command& command, const Args& args);

}  // namespace vonra::cli
