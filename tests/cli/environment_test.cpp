#include "cli/environment.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/build_settings.h"
#include "support/temp_home.h"

namespace vonra::cli {
namespace {

// Sets `name` to `value`, or removes it for nullopt, for the life of `env`.
void setOrUnset(support::TempHome& env, const std::string& name,
                const std::optional<std::string>& value) {
  if (value) {
    env.Set(name, *value);
  } else {
    env.Unset(name);
  }
}

TEST(MillisFromEnv, TakesWholeMillisecondsOrTheProductsValue) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<long long> want;     // nullopt: an error
  };
  const Case cases[] = {
      {std::nullopt, 5000},
      {"", 5000},
      {"250", 250},
      {"0", 0},
      {"86400000", 86400000},
      {"86400001", {}},
      {"5s", {}},
      {"-1", {}},
      {" 250", {}},
      {"2.5", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    support::TempHome env;
    setOrUnset(env, "VONRA_RECONNECT_PAUSE_MS", c.value);
    auto got = millisFromEnv("VONRA_RECONNECT_PAUSE_MS", milliseconds(5000));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->count(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "VONRA_RECONNECT_PAUSE_MS: \"" + *c.value + "\" is not a number of milliseconds");
    }
  }
}

TEST(KeystoreOptionsFromEnv, OnlyFileSelectsThePlainFileAndAnyValueKeepsTheLooseFiles) {
  struct Case {
    std::optional<std::string> keystore;
    std::optional<std::string> keep_files;
    bool plain_file;
    bool keep;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, false},
      {"", "", false, false},
      {"file", std::nullopt, true, false},
      {"File", "1", false, true},
      {"FILE", "0", false, true},  // any value that is not empty keeps them
      {"files", "no", false, true},
      {" file", std::nullopt, false, false},
      {"dpapi", std::nullopt, false, false},
  };
  support::TempHome env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keystore.value_or("(unset)") + " / " + c.keep_files.value_or("(unset)"));
    setOrUnset(env, "VONRA_KEYSTORE", c.keystore);
    setOrUnset(env, "VONRA_KEYSTORE_KEEP_FILES", c.keep_files);
    const keystore::StoreOptions got = KeystoreOptionsFromEnv();
    EXPECT_EQ(got.plain_file, c.plain_file);
    EXPECT_EQ(got.keep_legacy_files, c.keep);
  }
}

TEST(LoginFromEnv, VariablesGiveTheDefaultsAndTheTokenWhenTheCommandLineDoesNot) {
  support::TempHome env;
  env.Set("VONRA_CONTROL_URL", "https://cp.test");
  env.Set("VONRA_RELAY_URL", "");  // set but empty: the build's default
  env.Set("VONRA_ORG_ID", "org-env");
  const LoginOptions defaults = LoginDefaultsFromEnv();
  EXPECT_EQ(defaults.url, "https://cp.test");
  EXPECT_EQ(defaults.relay, build::kDefaultRelayAddress);
  EXPECT_EQ(defaults.org, "org-env");

  struct Case {
    std::string flag;
    std::optional<std::string> variable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"T", std::nullopt, "T"}, {"T", "from-env", "T"}, {"", "from-env", "from-env"}, {"", "", ""},
      {"", std::nullopt, ""},
  };
  env.Set("VONRA_KEYSTORE", "file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " / " + c.variable.value_or("(unset)"));
    setOrUnset(env, "VONRA_AUTH_TOKEN", c.variable);
    LoginOptions parsed = defaults;
    parsed.name = "box";
    parsed.token = c.flag;
    const enroll::Options got = EnrollOptionsFromEnv(parsed);
    EXPECT_EQ(got.token, c.want);
    EXPECT_EQ(got.url, "https://cp.test");
    EXPECT_EQ(got.name, "box");
    EXPECT_TRUE(got.keystore.plain_file);
  }
}

TEST(AgentOptionsFromEnv, CarriesEveryAgentVariable) {
  support::TempHome env;
  env.Set("VONRA_QUIC_DIAL_LIMIT_MS", "250");
  env.Unset("VONRA_RECONNECT_PAUSE_MS");
  env.Set("VONRA_RELAY_WSS_URL", "wss://relay.test/agent");
  env.Set("VONRA_SERVICES", " vllm:8000, bad ,ollama:11500");
  env.Set("VONRA_SSH_ADDR", "127.0.0.1:2222");
  env.Set("VONRA_KEYSTORE_KEEP_FILES", "1");
  env.Unset("VONRA_KEYSTORE");

  auto got = AgentOptionsFromEnv("agent.log", Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->log_path, std::filesystem::path("agent.log"));
  EXPECT_EQ(got->quic_dial_limit, std::chrono::milliseconds(250));
  EXPECT_EQ(got->reconnect_pause, agent::kReconnectPause);
  EXPECT_EQ(got->wss_url, "wss://relay.test/agent");
  EXPECT_EQ(got->scan.overrides,
            (std::vector<services::Service>{{"vllm", 8000}, {"ollama", 11500}}));
  EXPECT_EQ(got->ssh_address, "127.0.0.1:2222");
  EXPECT_FALSE(got->keystore.plain_file);
  EXPECT_TRUE(got->keystore.keep_legacy_files);

  env.Set("VONRA_RECONNECT_PAUSE_MS", "5s");
  auto refused = AgentOptionsFromEnv("", Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "VONRA_RECONNECT_PAUSE_MS: \"5s\" is not a number of milliseconds");
}

TEST(SshOptionsFromEnv, CarriesTheCommandLineAndTheSshVariables) {
  support::TempHome env;
  for (const char* name : {"VONRA_QUIC_DIAL_LIMIT_MS", "VONRA_RELAY_WSS_URL", "VONRA_SSH_IDENTITY",
                           "VONRA_AUTH_TOKEN", "VONRA_KEYSTORE"})
    env.Unset(name);
  const SshOptions parsed{.user = "ops", .device = "gx10", .remote_command = {"echo", "ok"}};

  auto plain = SshOptionsFromEnv(parsed);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->device, "gx10");
  EXPECT_EQ(plain->user, "ops");
  EXPECT_EQ(plain->remote_command, (std::vector<std::string>{"echo", "ok"}));
  EXPECT_EQ(plain->quic_dial_limit, sshclient::kQUICDialLimit);
  EXPECT_EQ(plain->wss_url, "");
  EXPECT_EQ(plain->identity, "");
  EXPECT_EQ(plain->auth_token, "");
  EXPECT_FALSE(plain->keystore.plain_file);

  env.Set("VONRA_QUIC_DIAL_LIMIT_MS", "40");
  env.Set("VONRA_RELAY_WSS_URL", "wss://relay.test/agent");
  env.Set("VONRA_SSH_IDENTITY", "/keys/id_ed25519");
  env.Set("VONRA_AUTH_TOKEN", "tok");
  env.Set("VONRA_KEYSTORE", "file");
  auto set = SshOptionsFromEnv(parsed);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->quic_dial_limit, std::chrono::milliseconds(40));
  EXPECT_EQ(set->wss_url, "wss://relay.test/agent");
  EXPECT_EQ(set->identity, "/keys/id_ed25519");
  EXPECT_EQ(set->auth_token, "tok");
  EXPECT_TRUE(set->keystore.plain_file);

  env.Set("VONRA_QUIC_DIAL_LIMIT_MS", "soon");
  auto refused = SshOptionsFromEnv(parsed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "VONRA_QUIC_DIAL_LIMIT_MS: \"soon\" is not a number of milliseconds");
}

TEST(UnderSystemdService, OnlyANonEmptyInvocationIdCounts) {
  support::TempHome env;
  for (const auto& [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {"2f9c0d3e4b5a49e1a1c0b7e8d6f5a4b3", true}}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    setOrUnset(env, "INVOCATION_ID", value);
    EXPECT_EQ(UnderSystemdService(), want);
  }
}

}  // namespace
}  // namespace vonra::cli
