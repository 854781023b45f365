#include "cli/limits.h"

#include <charconv>

#include "base/env.h"
#include "base/text.h"

namespace vonra::cli {

Result<std::chrono::milliseconds> millisFromEnv(const std::string& variable,
                                                std::chrono::milliseconds fallback) {
  const std::string text = Getenv(variable).value_or("");
  if (text.empty()) return fallback;
  constexpr long long kDay = 24LL * 60 * 60 * 1000;
  long long value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kDay) {
    return Fail(Errorf("{}: {} is not a number of milliseconds", variable, Quote(text)));
  }
  return std::chrono::milliseconds(value);
}

Result<agent::AgentOptions> AgentOptionsFromEnv(const std::filesystem::path& log_file,
                                                const Context& ctx) {
  auto dial_limit = millisFromEnv("VONRA_QUIC_DIAL_LIMIT_MS", agent::kQUICDialLimit);
  if (!dial_limit) return Fail(dial_limit.error());
  auto pause = millisFromEnv("VONRA_RECONNECT_PAUSE_MS", agent::kReconnectPause);
  if (!pause) return Fail(pause.error());
  return agent::AgentOptions{.log_path = log_file,
                             .ctx = ctx,
                             .quic_dial_limit = *dial_limit,
                             .reconnect_pause = *pause,
                             .wss_url = Getenv("VONRA_RELAY_WSS_URL").value_or("")};
}

}  // namespace vonra::cli
