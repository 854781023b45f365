// Shell completion for a command tree: scripts for bash, zsh and fish
// written from the tree itself, so that what they offer is what the parser
// takes. They complete the command words and their aliases, each command's
// options, and the words a command's argument may be (valid_args); hidden
// commands and options are left out. `vonra completion <shell>` prints one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"

namespace vonra::cli {

// The shells a script can be written for, in the order help names them.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh", "fish"};

// The completion script of the tree below `root` for `shell`: "unsupported
// shell" for any other name. The scripts run no program while completing.
[[nodiscard]] Result<std::string> CompletionScript(const Command& root, std::string_view shell);

// The "completion <shell>" command, which prints the script for the tree
// below `root`.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);

}  // namespace vonra::cli
