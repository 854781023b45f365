// The agent configuration file and the per-user folder ".vonra" that holds
// every per-user file (configuration, credentials, log). `login` writes the
// file once; the agent and the commands read it at their start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace vonra::config {

// The four facts that enrollment establishes.
struct Config {
  std::string DeviceID;        // assigned by the control plane at enrollment
  std::string OrganizationID;  // may be empty
  std::string ControlURL;      // control plane API base, no trailing slash
  std::string RelayURL;        // relay host:port, no scheme despite the key's name

  bool operator==(const Config&) const = default;

  static constexpr auto JsonFields() {
    return json::Record<Config>("config.Config", json::Field("deviceId", &Config::DeviceID),
                                json::Field("organizationId", &Config::OrganizationID),
                                json::Field("controlUrl", &Config::ControlURL),
                                json::Field("relayUrl", &Config::RelayURL));
  }
};

// The configuration file is missing or unreadable: this machine is not enrolled.
inline const ErrorKind kNotLoggedIn{"not logged in \u2014 run: vonra login --org <orgId>"};

// The per-user folder's name in the home folder.
inline constexpr std::string_view kFolderName = ".vonra";

// The per-user folder: the home folder joined with ".vonra", created (with
// missing parents, owner-only) on every call. "home dir: …" when the home
// folder is unknown; the creation error as it is otherwise.
[[nodiscard]] Result<std::filesystem::path> Dir();

// Reads "config.json" of the folder. kNotLoggedIn when it cannot be read;
// "parse config: …" when it is not a JSON object of strings.
[[nodiscard]] Result<Config> Load();

// Writes "config.json" (owner-only, indented, keys in field order, no final
// line break). The previous file stays intact if the write fails.
[[nodiscard]] Result<void> Save(const Config& cfg);

}  // namespace vonra::config
