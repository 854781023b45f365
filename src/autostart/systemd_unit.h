// The Linux mechanism: a systemd user unit, "vonraio.service", in the user's
// unit folder ($XDG_CONFIG_HOME/systemd/user), enabled for default.target so
// that the user's service manager starts it at login (and at boot where the
// user lingers), restarted after a failure, driven through `systemctl
// --user`; logind (`loginctl`) says whether the user has a graphical session
// and lingers. Portable code (it only writes a file and runs programs),
// tested here with a fake `systemctl` and `loginctl`.
//
// default.target rather than graphical-session.target: a headless machine
// never reaches the latter, and the agent needs no display. What the tray's
// menu opens takes the desktop's variables from the manager when it opens
// (see tray/desktop.h), so an agent started before the desktop exported them
// still opens its windows there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autostart/backend.h"

namespace vonra::autostart {

inline constexpr std::string_view kUnitName = "vonraio.service";

// The Debian package's unit, for every user of the machine. A user's own
// unit of the same name (written by `vonra install`) takes its place, as
// systemd reads the user's folder first.
inline constexpr std::string_view kPackagedUnitPath = "/usr/lib/systemd/user/vonraio.service";

// No user service manager answers (a container, no login session).
inline const ErrorKind kNoUserSystemd{"no systemd user session"};

class SystemdUnit final : public Backend {
 public:
  // `packaged_unit`: where the package's unit is (tests put one elsewhere).
  explicit SystemdUnit(
      std::filesystem::path packaged_unit = std::filesystem::path(kPackagedUnitPath))
      : packaged_unit_(std::move(packaged_unit)) {}

  [[nodiscard]] Result<void> Register(const Launch& launch) override;
  [[nodiscard]] Result<void> Start() override;
  void Stop() override;
  [[nodiscard]] Result<void> Unregister() override;
  Status Query() override;
  void StopRunning() override { Stop(); }  // systemctl stop waits for the end
  std::string_view StartsWhen() const override { return "at login"; }
  // A manager that answers, and a program path systemd can run.
  [[nodiscard]] Result<void> Check(const Launch& launch) override;
  Saved Save() override;
  void Restore(const Saved& saved) override;
  Sessions LoginSessions() override;
  // Enables the package's unit for this user (its link in the user's
  // folder is the manager's own). Unregister disables it again, and Query
  // reports it, where the user has no unit of their own.
  [[nodiscard]] Result<void> EnablePackaged() override;

 private:
  std::filesystem::path packaged_unit_;
};

// Where the unit file goes: $XDG_CONFIG_HOME/systemd/user (default
// ~/.config/systemd/user) joined with the unit's name.
[[nodiscard]] Result<std::filesystem::path> unitPath();

// One argument of ExecStart as systemd reads it: in double quotes, with a
// backslash before a backslash or a quote, %% for a percent sign
// (specifiers), $$ for a dollar sign (variables), \xNN for control bytes and
// for bytes that are not UTF-8 (a unit file must be UTF-8 throughout).
std::string systemdQuote(std::string_view word);

// The unit file for `launch`. Refused where no unit can name the program:
// systemd runs only an absolute path free of quotes, backslashes and control
// characters.
[[nodiscard]] Result<std::string> unitText(const Launch& launch);

// The unit of the Debian package (in /usr/lib/systemd/user), the same
// service for the packaged `daemon` (vonrad), its log in the home of
// whichever user enables it.
[[nodiscard]] Result<std::string> packagedUnitText(const std::filesystem::path& daemon);

}  // namespace vonra::autostart
