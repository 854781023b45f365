// The command tree of `vonra`: parses the process arguments, runs exactly one
// command and reports its failure.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cli/handlers.h"

namespace vonra::cli {

// Builds the tree of `vonra` with its texts, options and argument rules,
// each command bound to its entry of `handlers`. The environment defaults of
// login's options are taken here, once (LoginDefaultsFromEnv).
std::unique_ptr<Command> NewRootCommand(const Handlers& handlers = {});

// Runs the tree over the process arguments (the program name left out) and
// returns the process's exit status: 0 on success, 1 on any failure, whose
// text has then been written to standard error twice, the first time after
// "Error: ".
int Execute(int argc, char** argv);

}  // namespace vonra::cli
