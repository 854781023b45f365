// vonra.exe, the Windows build, under Wine in place of the Linux program: the
// same devstack (native), the same relay controls and front door. The
// scripts/test-windows.sh run provides the programs and a throw-away Wine
// prefix through the environment:
//
//   VONRA_TEST_WINDOWS_BIN  the Windows build's bin folder (vonra.exe)
//   VONRA_WINE              the 64-bit Wine loader
//   WINEPREFIX, WINEDEBUG…  the prefix the programs run in
//
// Wine gives its programs the prefix's own profile folders whatever the
// environment says (USERPROFILE is C:\users\<user> inside the prefix), so
// the tests share that profile: each starts with its .vonra folder removed.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/env.h"
#include "e2e_relay/relay_fixture.h"

namespace vonra::e2e {

// A Linux path as Windows programs under Wine name it: on the Z: drive,
// which Wine maps to the root of the Linux file system.
inline std::string WinePath(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

class WindowsAgentE2E : public RelayE2E {
 protected:
  void SetUp() override {
    bin_ = envOrDefault("VONRA_TEST_WINDOWS_BIN", "");
    wine_ = envOrDefault("VONRA_WINE", "/usr/lib/wine/wine64");
    if (bin_.empty() || envOrDefault("WINEPREFIX", "").empty()) {
      GTEST_SKIP() << "run by scripts/test-windows.sh (VONRA_TEST_WINDOWS_BIN and WINEPREFIX)";
    }
    if (!fs::exists(bin_ / "vonra.exe")) GTEST_SKIP() << "no vonra.exe in " << bin_;
    profile_ = findProfile(envOrDefault("WINEPREFIX", ""));
    if (profile_.empty()) GTEST_SKIP() << "no user profile in the Wine prefix (wineboot it first)";
    std::error_code ec;
    fs::remove_all(profile_ / ".vonra", ec);
    RelayE2E::SetUp();
  }

  fs::path ProgramHome() const override { return profile_; }

  // The prefix's one user profile, drive_c/users/<user>.
  static fs::path findProfile(const fs::path& prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(prefix / "drive_c" / "users", ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name != "Public" && name != "public") return entry.path();
    }
    return {};
  }

  support::ProgramResult RunVonra(const std::vector<std::string>& args,
                                  const support::ProgramOptions& options) const override {
    return support::RunProgram(wine_, wineArgs(args), options);
  }
  std::unique_ptr<support::BackgroundProgram> StartVonra(const std::vector<std::string>& args,
                                                         const support::ProgramOptions& options,
                                                         const fs::path& dir) const override {
    return std::make_unique<support::BackgroundProgram>(wine_, wineArgs(args), options, dir);
  }

  // The Linux agent's environment, in Windows' terms: the CA file as a
  // Windows path, and the credentials in DPAPI (the default store there).
  std::map<std::string, std::optional<std::string>> Env() const override {
    auto env = RelayE2E::Env();
    env["SSL_CERT_FILE"] = WinePath(state() / "ca.pem");
    env["VONRA_KEYSTORE"] = std::nullopt;
    // Wine starts a program a little slower than Linux does.
    env["VONRA_QUIC_DIAL_LIMIT_MS"] = "3000";
    return env;
  }

  std::vector<std::string> wineArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {(bin_ / "vonra.exe").string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  fs::path bin_;
  fs::path wine_;
  fs::path profile_;
};

}  // namespace vonra::e2e
