#include "agent/run_agent.h"
#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunUp(const UpOptions& options) {
  return agent::RunAgent(options.log_file);
}

}  // namespace vonra::cli
