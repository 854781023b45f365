#include "autostart/systemd_unit.h"

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "process/process.h"

namespace vonra::autostart {
namespace {

namespace fs = std::filesystem;

constexpr auto kUnitMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

process::RunResult systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return process::Run(
      process::Command{.name = "systemctl", .args = std::move(args), .env = {}, .dir = {}});
}

process::RunResult loginctl(std::vector<std::string> args) {
  return process::Run(
      process::Command{.name = "loginctl", .args = std::move(args), .env = {}, .dir = {}});
}

// The "Name=value" lines that `loginctl show-…` prints.
std::vector<std::pair<std::string, std::string>> properties(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
  }
  return out;
}

std::string property(const std::vector<std::pair<std::string, std::string>>& props,
                     std::string_view name) {
  for (const auto& [key, value] : props) {
    if (key == name) return value;
  }
  return {};
}

// What systemctl says when no user service manager answers it.
bool unreachable(const process::RunResult& r) {
  if (r.error && r.error->Is(process::kExecNotFound)) return true;
  for (std::string_view sign :
       {"Failed to connect to bus", "No medium found", "XDG_RUNTIME_DIR",
        "DBUS_SESSION_BUS_ADDRESS", "System has not been booted with systemd"}) {
    if (r.output.find(sign) != std::string::npos) return true;
  }
  return false;
}

Error noUserSystemd(const process::RunResult& r) {
  const std::string why =
      r.error && r.error->Is(process::kExecNotFound) ? r.error->Message() : trimmed(r.output);
  return Error(kNoUserSystemd,
               fmt::format("no systemd user session is reachable ({}) \u2014 the agent cannot be "
                           "set to start at login here; log in to a session that has one, or "
                           "run 'loginctl enable-linger {}' as root, or keep the agent running "
                           "with 'vonra up'",
                           why, platform::AccountName().value_or("$USER")));
}

// A failed systemctl run as an error: the one above when no manager
// answers, else "systemctl <what>: <error>: <output>".
Error runError(std::string_view what, const process::RunResult& r) {
  if (unreachable(r)) return noUserSystemd(r);
  return Errorf("systemctl {}: {}: {}", what, r.error ? r.error->Message() : "", trimmed(r.output));
}

// `word` in double quotes as systemd unquotes it, with `dollar` for each
// dollar sign: "$$" where systemd substitutes variables, "$" where it does
// not.
std::string quoted(std::string_view word, std::string_view dollar) {
  std::string out = "\"";
  while (!word.empty()) {
    const Rune rune = DecodeRune(word);
    const auto c = static_cast<unsigned char>(word.front());
    if ((rune.size == 1 && rune.value == kReplacementChar) || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);  // control bytes, and bytes that are not UTF-8
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += dollar;
    } else {
      out += word.substr(0, static_cast<std::size_t>(rune.size));
    }
    word.remove_prefix(static_cast<std::size_t>(rune.size));
  }
  return out + "\"";
}

// What systemd refuses in the program it runs (whatever the quoting), named
// for the message; empty when there is nothing.
std::string_view refusedInProgram(std::string_view path) {
  for (unsigned char c : path) {
    if (c == '"') return "double quote";
    if (c == '\'') return "single quote";
    if (c == '\\') return "backslash";
    if (c < 0x20 || c == 0x7f) return "control character";
  }
  return {};
}

}  // namespace

Result<fs::path> unitPath() {
  auto config = platform::ConfigDir();
  if (!config) return Fail(config.error());
  return *config / "systemd" / "user" / std::string(kUnitName);
}

std::string systemdQuote(std::string_view word) {
  return quoted(word, "$$");
}

namespace {

// ExecStart for `launch`, its arguments quoted; refused where no unit can
// name the program.
Result<std::string> execLine(const Launch& launch) {
  const std::string program = launch.program.string();
  if (!launch.program.is_absolute()) {
    return Fail(Errorf("systemd cannot run {}: it needs an absolute path", Quote(program)));
  }
  if (std::string_view what = refusedInProgram(program); !what.empty()) {
    return Fail(
        Errorf("systemd cannot run {}: it allows no {} in a program's path", Quote(program), what));
  }
  for (const std::string& a : launch.args) {
    if (a.find('\0') != std::string::npos) {
      return Fail(Errorf("systemd cannot pass {} to a program: it holds a NUL byte", Quote(a)));
    }
  }
  // systemd substitutes variables in every word of the command line but the
  // program it runs, argv[0] included: a program path with a dollar sign is
  // written bare and given its argv[0] separately ("@"), with "$$".
  std::string exec;
  if (program.find('$') == std::string::npos) {
    exec = quoted(program, "$");
  } else {
    exec = quoted("@" + program, "$") + " " + systemdQuote(program);
  }
  for (const std::string& a : launch.args)
    exec += " " + systemdQuote(a);
  return exec;
}

std::string unitFile(std::string_view exec) {
  return fmt::format(
      "[Unit]\n"
      "Description=vonraio agent: keeps this machine reachable through vonraio\n"
      // A start that fails (the relay unreachable is not one: the agent
      // retries by itself) is tried again after a pause, for ever: no limit
      // on starts ends the retries (a setting of [Unit], not [Service]).
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec);
}

}  // namespace

Result<std::string> unitText(const Launch& launch) {
  auto exec = execLine(launch);
  if (!exec) return Fail(exec.error());
  return unitFile(*exec);
}

Result<std::string> packagedUnitText(const fs::path& daemon) {
  auto exec = execLine(Launch{daemon, {"--log-file"}});
  if (!exec) return Fail(exec.error());
  // %h: the home folder of the user whose manager runs the unit, where
  // LogPath puts the log.
  return unitFile(fmt::format("{} \"%h/{}/{}\"", *exec, config::kFolderName, kLogFileName));
}

Result<void> SystemdUnit::Check(const Launch& launch) {
  auto path = unitPath();
  if (!path) return Fail(path.error());
  // Ask the manager first: a unit written where nobody reads it would look
  // like success.
  const process::RunResult probe = systemctl({"show-environment"});
  if (!probe.ok() && unreachable(probe)) return Fail(noUserSystemd(probe));
  auto text = unitText(launch);
  if (!text) return Fail(text.error());
  return Ok();
}

Result<void> SystemdUnit::Register(const Launch& launch) {
  if (auto r = Check(launch); !r) return r;
  auto path = unitPath();
  if (!path) return Fail(path.error());
  auto text = unitText(launch);
  if (!text) return Fail(text.error());
  if (auto r = MakeDirs(path->parent_path(), fs::perms::owner_all); !r) return r;
  if (auto r = WriteFileAtomic(*path, *text, kUnitMode); !r) return r;
  if (process::RunResult r = systemctl({"daemon-reload"}); !r.ok())
    return Fail(runError("daemon-reload", r));
  if (process::RunResult r = systemctl({"enable", std::string(kUnitName)}); !r.ok()) {
    return Fail(runError("enable", r));
  }
  return Ok();
}

Result<void> SystemdUnit::Start() {
  // Starting a unit that runs already does nothing, and succeeds.
  const process::RunResult r = systemctl({"start", std::string(kUnitName)});
  if (!r.ok()) return Fail(runError("start", r));
  return Ok();
}

void SystemdUnit::Stop() {
  (void)systemctl({"stop", std::string(kUnitName)});
}

Result<void> SystemdUnit::Unregister() {
  auto path = unitPath();
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    if (!fs::exists(packaged_unit_, ec)) return Ok();  // nothing registered
    // The package's unit stays for other users; this user's enabling goes.
    Stop();
    if (process::RunResult r = systemctl({"disable", std::string(kUnitName)});
        !r.ok() && !unreachable(r)) {
      return Fail(runError("disable", r));
    }
    return Ok();
  }
  Stop();
  (void)systemctl({"disable", std::string(kUnitName)});
  if (!fs::remove(*path, ec) && ec) return Fail(PathError("remove", *path, ec));
  if (process::RunResult r = systemctl({"daemon-reload"}); !r.ok() && !unreachable(r)) {
    return Fail(runError("daemon-reload", r));
  }
  return Ok();
}

Result<void> SystemdUnit::EnablePackaged() {
  auto path = unitPath();
  if (!path) return Fail(path.error());
  const process::RunResult probe = systemctl({"show-environment"});
  if (!probe.ok() && unreachable(probe)) return Fail(noUserSystemd(probe));
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    return Fail(Errorf(
        "{} of an installation by 'vonra install' runs in place of the package's unit \u2014 "
        "remove that installation with 'vonra uninstall' first",
        path->string()));
  }
  if (!fs::exists(packaged_unit_, ec)) {
    return Fail(Errorf("the package's unit {} is missing \u2014 reinstall the package",
                       packaged_unit_.string()));
  }
  if (process::RunResult r = systemctl({"enable", std::string(kUnitName)}); !r.ok()) {
    return Fail(runError("enable", r));
  }
  return Ok();
}

Saved SystemdUnit::Save() {
  Saved saved{.kept = true, .definition = std::nullopt, .running = false};
  auto path = unitPath();
  if (!path) return saved;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return saved;
  if (auto text = ReadFile(*path)) saved.definition = std::move(*text);
  saved.running = Query().running;
  return saved;
}

void SystemdUnit::Restore(const Saved& saved) {
  if (!saved.kept) return;
  auto path = unitPath();
  if (!path) return;
  if (!saved.definition) {
    (void)Unregister();
    return;
  }
  // Whatever the failed install started goes first; the old agent comes
  // back from the old unit.
  Stop();
  if (!WriteFileAtomic(*path, *saved.definition, kUnitMode)) return;
  (void)systemctl({"daemon-reload"});
  if (saved.running) (void)Start();
}

Sessions SystemdUnit::LoginSessions() {
  auto name = platform::AccountName();
  if (!name) return {};
  const process::RunResult user =
      loginctl({"show-user", *name, "--property=Linger", "--property=Display"});
  if (!user.ok()) {
    // logind knows only users with a session or lingering.
    if (user.output.find("not logged in or lingering") != std::string::npos) {
      return Sessions{.graphical = false, .lingering = false};
    }
    return {};  // no logind to ask
  }
  const auto props = properties(user.output);
  Sessions sessions{.graphical = false, .lingering = property(props, "Linger") == "yes"};
  // Display is the user's main session, a graphical one whenever there is
  // one.
  const std::string display = property(props, "Display");
  if (display.empty()) return sessions;
  const process::RunResult session = loginctl({"show-session", display, "--property=Type"});
  if (!session.ok()) {
    sessions.graphical.reset();
    return sessions;
  }
  const std::string type = property(properties(session.output), "Type");
  sessions.graphical = type == "x11" || type == "wayland" || type == "mir";
  return sessions;
}

Status SystemdUnit::Query() {
  auto path = unitPath();
  std::error_code ec;
  const auto active = [] {
    const process::RunResult r = systemctl({"is-active", std::string(kUnitName)});
    return trimmed(r.output) == "active";
  };
  if (path && fs::exists(*path, ec)) {
    return Status{true, active(),
                  fmt::format("systemd user unit {}, starts at login", Quote(kUnitName))};
  }
  if (fs::exists(packaged_unit_, ec)) {
    const process::RunResult r = systemctl({"is-enabled", std::string(kUnitName)});
    if (trimmed(r.output) == "enabled") {
      return Status{
          true, active(),
          fmt::format("systemd user unit {} of the package, starts at login", Quote(kUnitName))};
    }
  }
  return Status{false, false, "not registered with systemd"};
}

}  // namespace vonra::autostart
