#include "cli/explorer.h"

namespace vonra::cli {

// A terminal program started from a file manager here runs in a terminal
// of its own, or without one; there is nothing to explain.
bool ExplainIfStartedFromExplorer(std::size_t) {
  return false;
}

}  // namespace vonra::cli
