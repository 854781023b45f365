#include "agent/run_agent.h"
#include "base/console.h"
#include "base/env.h"
#include "base/file.h"
#include "cli/handlers.h"
#include "cli/limits.h"

namespace vonra::cli {

Result<void> RunUp(const UpOptions& options) {
  auto dial_limit = millisFromEnv("VONRA_QUIC_DIAL_LIMIT_MS", agent::kQUICDialLimit);
  if (!dial_limit) return Fail(dial_limit.error());
  auto pause = millisFromEnv("VONRA_RECONNECT_PAUSE_MS", agent::kReconnectPause);
  if (!pause) return Fail(pause.error());
  const agent::AgentOptions agent{.log_path = PathFromUTF8(options.log_file),
                                  .quic_dial_limit = *dial_limit,
                                  .reconnect_pause = *pause,
                                  .wss_url = Getenv("VONRA_RELAY_WSS_URL").value_or("")};
  auto ran = agent::RunAgent(agent);
  if (!ran && ran.error().Is(agent::kForcedUpgrade)) {
    Errf("{}", agent::ForcedUpgradeNotice());
    return Fail(Error(kAlreadyShown));
  }
  return ran;
}

}  // namespace vonra::cli
