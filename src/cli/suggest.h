// Suggestions of command names for a mistyped word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace vonra::cli {

// The listed children of `parent` whose names are within two edits of
// `typed` or begin with it, ignoring letter case, in alphabetical order.
std::vector<std::string> suggestCommands(const Command& parent, std::string_view typed);

// "\n\nDid you mean this?\n\t<name>\n…" for the suggestions, or "" for none.
std::string suggestionText(const Command& parent, std::string_view typed);

}  // namespace vonra::cli
