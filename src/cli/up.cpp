#include "agent/run_agent.h"
#include "base/console.h"
#include "base/file.h"
#include "cli/environment.h"
#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunUp(const UpOptions& options) {
  auto agent = AgentOptionsFromEnv(PathFromUTF8(options.log_file), Context::Background());
  if (!agent) return Fail(agent.error());
  auto ran = agent::RunAgent(*agent);
  if (!ran && ran.error().Is(agent::kForcedUpgrade)) {
    Errf("{}", agent::ForcedUpgradeNotice());
    return Fail(Error(kAlreadyShown));
  }
  return ran;
}

}  // namespace vonra::cli
