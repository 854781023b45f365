// A throw-away home for one test: a fresh folder under the temporary folder,
// with HOME and XDG_CONFIG_HOME (on Windows also USERPROFILE, APPDATA and
// LOCALAPPDATA, the last one at Root()/local) pointing into it, and any other variables the test
// sets through Set()/Unset(). Everything is restored, and the folder removed, when the object goes
// away.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "support/system.h"

namespace vonra::support {

class TempHome {
 public:
  TempHome() {
    try {
      root_ = MakeTempDir("vonra-test-");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return;
    }
    home_ = root_ / "home";
    config_ = root_ / "config";
    std::filesystem::create_directories(home_);
    Set("HOME", home_.string());
    Set("XDG_CONFIG_HOME", config_.string());
    for (const auto& [name, value] : PlatformFolderVariables(home_, config_, root_ / "local"))
      Set(name, value);
    // The runtime folder holds the agent's instance lock: a test must never
    // meet the lock of an agent that really runs on this machine.
    runtime_ = root_ / "run";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    Set("XDG_RUNTIME_DIR", runtime_.string());
    // Nor its session bus, whose keyring would take the test's keys.
    Unset("DBUS_SESSION_BUS_ADDRESS");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        SetEnvVar(name, *value);
      } else {
        UnsetEnvVar(name);
      }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Sets a variable for the life of this object.
  void Set(const std::string& name, const std::string& value) {
    remember(name);
    SetEnvVar(name, value);
  }
  // Removes a variable for the life of this object.
  void Unset(const std::string& name) {
    remember(name);
    UnsetEnvVar(name);
  }
  // Sets and removes variables for the life of this object.
  void Apply(const EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
      if (value) {
        Set(name, *value);
      } else {
        Unset(name);
      }
    }
  }

  // The whole scratch folder, the home folder inside it, and the folder that
  // XDG_CONFIG_HOME names (not created).
  const std::filesystem::path& Root() const { return root_; }
  const std::filesystem::path& Home() const { return home_; }
  const std::filesystem::path& ConfigHome() const { return config_; }
  const std::filesystem::path& RuntimeDir() const { return runtime_; }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    saved_[name] = Getenv(name);
  }

  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path config_;
  std::filesystem::path runtime_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vonra::support
