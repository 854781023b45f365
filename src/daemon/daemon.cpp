#include "daemon/daemon.h"

#include <atomic>
#include <chrono>

#include "agent/log_file.h"
#include "agent/run_agent.h"
#include "base/console.h"
#include "base/log.h"
#include "base/signal.h"
#include "cli/environment.h"
#include "release/release.h"

namespace vonra::daemon {
namespace {

// How long Quit waits for the agent to close its connection.
constexpr auto kAgentStopWait = std::chrono::seconds(3);

// Where the update item learns of newer releases: the release site.
tray::UpdateCheck releaseCheck() {
  return {[] { return release::Latest(); },
          [](std::string_view a, std::string_view b) { return release::IsOlder(a, b); }};
}

}  // namespace

bool runAgentTask(const std::filesystem::path& log_file, const Context& ctx) {
  auto options = cli::AgentOptionsFromEnv(log_file, ctx);
  auto ran = options ? agent::RunAgent(*options) : Fail(options.error());
  if (ran) return false;
  if (ran.error().Is(agent::kForcedUpgrade)) {
    Errf("{}", agent::ForcedUpgradeNotice());
    return true;
  }
  Logf("{}", ran.error().Message());
  Errln(ran.error().Message());
  return false;
}

int Run(const std::filesystem::path& log_file, const std::shared_ptr<tray::Backend>& backend,
        tray::Options options) {
  // The tray's own lines belong in the log too, so the output moves there
  // before the tray starts. When the log cannot be opened, the agent task
  // meets the same failure and reports it.
  std::filesystem::path agent_log = log_file;
  if (agent::teeLogsTo(log_file, {.journal_stream = cli::JournalStreamFromEnv()})) {
    agent_log.clear();
  }

  auto [ctx, stop_agent] = Context::Background().WithCancel();
  auto agent_done = std::make_shared<Signal>();
  auto forced_upgrade = std::make_shared<std::atomic<bool>>(false);
  if (!options.updates.latest) options.updates = releaseCheck();
  options.agent = [agent_log, ctx = ctx, agent_done, forced_upgrade, backend] {
    if (runAgentTask(agent_log, ctx)) {
      // This version may no longer connect: the whole program ends, tray
      // included.
      *forced_upgrade = true;
      backend->Quit();
    }
    agent_done->Fire();
  };
  tray::Run(backend, std::move(options));
  stop_agent();
  (void)agent_done->WaitFor(kAgentStopWait);
  return *forced_upgrade ? 1 : 0;
}

}  // namespace vonra::daemon
