// The handlers of the commands of `vonra`, one file each, and the binding of
// the tree to them. A handler receives its command's parsed options and
// returns an error for the shell to print; it prints its own messages.
//
// Handlers gives every command its handler; the defaults are the functions
// below. Tests and alternative front ends replace single entries.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/options.h"

namespace vonra::cli {

void RunVersion();
[[nodiscard]] Result<void> RunLogin(const LoginOptions& options);
[[nodiscard]] Result<void> RunUp(const UpOptions& options);
[[nodiscard]] Result<void> RunSsh(const SshOptions& options);
[[nodiscard]] Result<void> RunInstall(const InstallOptions& options);
[[nodiscard]] Result<void> RunUninstall(const UninstallOptions& options);
[[nodiscard]] Result<void> RunUpdate(const UpdateOptions& options);
[[nodiscard]] Result<void> RunDoctor(const DoctorOptions& options);
[[nodiscard]] Result<void> RunServiceStart();
[[nodiscard]] Result<void> RunServiceStop();
[[nodiscard]] Result<void> RunServiceStatus();
[[nodiscard]] Result<void> RunStatus(const StatusOptions& options);

// The running agent's one-line summary, or nothing when no agent answers.
std::optional<std::string> AgentSummary();

struct Handlers {
  std::function<void()> version = RunVersion;
  std::function<Result<void>(const LoginOptions&)> login = RunLogin;
  std::function<Result<void>(const UpOptions&)> up = RunUp;
  std::function<Result<void>(const SshOptions&)> ssh = RunSsh;
  std::function<Result<void>(const InstallOptions&)> install = RunInstall;
  std::function<Result<void>(const UninstallOptions&)> uninstall = RunUninstall;
  std::function<Result<void>(const UpdateOptions&)> update = RunUpdate;
  std::function<Result<void>(const DoctorOptions&)> doctor = RunDoctor;
  std::function<Result<void>()> service_start = RunServiceStart;
  std::function<Result<void>()> service_stop = RunServiceStop;
  std::function<Result<void>()> service_status = RunServiceStatus;
  std::function<Result<void>(const StatusOptions&)> status = RunStatus;
};

// A failure whose message the handler has already shown in its own form:
// the shell ends with status 1 and prints nothing more.
inline const ErrorKind kAlreadyShown{"already shown"};

// Asks `question` followed by " [y/N] " and reads one line: yes only for the
// single word y or yes, any letter case, blanks around it allowed.
bool confirm(std::string_view question, std::istream& in);

}  // namespace vonra::cli
