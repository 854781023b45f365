// The command tree of `vonra`: parses the process arguments, runs exactly one
// command and reports its failure.
#pragma once

namespace vonra::cli {

// Runs the tree over the process arguments and returns the process's exit
// status: 0 on success, 1 on any error (after writing it to standard error).
int Execute(int argc, char** argv);

}  // namespace vonra::cli
