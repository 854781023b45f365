#include "cli/environment.h"

#include <charconv>

#include "base/build_settings.h"
#include "base/env.h"
#include "base/proxy.h"
#include "base/release_keys.h"
#include "base/text.h"
#include "services/scanner.h"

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

LoginOptions LoginDefaultsFromEnv() {
  LoginOptions options;
  options.url = envOrDefault("VONRA_CONTROL_URL", build::kDefaultControlURL);
  options.relay = envOrDefault("VONRA_RELAY_URL", build::kDefaultRelayAddress);
  options.org = envOrDefault("VONRA_ORG_ID", "");
  return options;
}

keystore::StoreOptions KeystoreOptionsFromEnv() {
  // Exactly "file" chooses the plain file; any other value, or none, the
  // protected one.
  return {.plain_file = Getenv("VONRA_KEYSTORE") == "file",
          .keep_legacy_files = !Getenv("VONRA_KEYSTORE_KEEP_FILES").value_or("").empty()};
}

enroll::Options EnrollOptionsFromEnv(const LoginOptions& options) {
  return {.url = options.url,
          .relay = options.relay,
          .org = options.org,
          .name = options.name,
          .token = options.token.empty() ? Getenv("VONRA_AUTH_TOKEN").value_or("") : options.token,
          .keystore = KeystoreOptionsFromEnv()};
}

Result<agent::AgentOptions> AgentOptionsFromEnv(const std::filesystem::path& log_file,
                                                const Context& ctx) {
  auto dial_limit = millisFromEnv("VONRA_QUIC_DIAL_LIMIT_MS", agent::kQUICDialLimit);
  if (!dial_limit) return Fail(dial_limit.error());
  auto pause = millisFromEnv("VONRA_RECONNECT_PAUSE_MS", agent::kReconnectPause);
  if (!pause) return Fail(pause.error());
  return agent::AgentOptions{
      .log_path = log_file,
      .journal_stream = JournalStreamFromEnv(),
      .ctx = ctx,
      .quic_dial_limit = *dial_limit,
      .reconnect_pause = *pause,
      .wss_url = Getenv("VONRA_RELAY_WSS_URL").value_or(""),
      .proxy = ReadProxyEnv(),
      .keystore = KeystoreOptionsFromEnv(),
      .scan = {.overrides = services::ParseOverrides(Getenv("VONRA_SERVICES").value_or(""))},
      .ssh_address = Getenv("VONRA_SSH_ADDR").value_or(""),
      .metrics_address = Getenv("VONRA_METRICS_ADDR").value_or("")};
}

Result<sshclient::Options> SshOptionsFromEnv(const SshOptions& options) {
  auto dial_limit = millisFromEnv("VONRA_QUIC_DIAL_LIMIT_MS", sshclient::kQUICDialLimit);
  if (!dial_limit) return Fail(dial_limit.error());
  return sshclient::Options{.device = options.device,
                            .user = options.user,
                            .remote_command = options.remote_command,
                            .wss_url = Getenv("VONRA_RELAY_WSS_URL").value_or(""),
                            .proxy = ReadProxyEnv(),
                            .quic_dial_limit = *dial_limit,
                            .identity = Getenv("VONRA_SSH_IDENTITY").value_or(""),
                            .auth_token = Getenv("VONRA_AUTH_TOKEN").value_or(""),
                            .keystore = KeystoreOptionsFromEnv()};
}

std::string JournalStreamFromEnv() {
  return Getenv("JOURNAL_STREAM").value_or("");
}

Result<doctor::Options> DoctorOptionsFromEnv() {
  auto agent = AgentOptionsFromEnv({}, Context::Background());
  if (!agent) return Fail(agent.error());
  return doctor::Options{.keystore = agent->keystore,
                         .wss_url = agent->wss_url,
                         .proxy = agent->proxy,
                         .quic_dial_limit = agent->quic_dial_limit,
                         .scan = agent->scan,
                         .ssh_address = agent->ssh_address,
                         .ctx = Context::Background()};
}

Result<std::vector<release::PublicKey>> ReleaseKeysFromEnv() {
#if VONRA_TEST_RELEASE_KEYS_FROM_ENV
  // Test builds only (see the CMake option of the same name).
  if (auto keys = Getenv("VONRA_TEST_RELEASE_KEYS")) {
    auto parsed = release::ParsePublicKeys(*keys);
    if (!parsed) return Fail(Wrap("VONRA_TEST_RELEASE_KEYS", parsed.error()));
    return parsed;
  }
#endif
  return release::ParsePublicKeys(build::kReleaseKeys);
}

bool UnderSystemdService() {
  return !Getenv("INVOCATION_ID").value_or("").empty();
}

}  // namespace vonra::cli
