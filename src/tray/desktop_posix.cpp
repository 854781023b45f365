#include <optional>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "tray/desktop.h"

namespace vonra::tray {
namespace {

// The variables that place a program in the desktop session: its display,
// its bus, and the names xdg-open and the programs it starts read to know
// the desktop.
bool sessionVariable(std::string_view name) {
  for (std::string_view exact :
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION",
        "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID"}) {
    if (name == exact) return true;
  }
  return name.starts_with("XDG_");
}

int octalDigit(char c) {
  return c >= '0' && c <= '7' ? c - '0' : -1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a $'…' word (without the $' and the closing '): C escapes as
// systemd writes them (\a \b \e \f \n \r \t \v \\ \' \" \NNN octal, \xHH);
// nullopt for anything else, and for a NUL.
std::optional<std::string> unquoteDollar(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    int value = -1;
    switch (s[i]) {
      case 'a':
        value = '\a';
        break;
      case 'b':
        value = '\b';
        break;
      case 'e':
        value = 0x1b;
        break;
      case 'f':
        value = '\f';
        break;
      case 'n':
        value = '\n';
        break;
      case 'r':
        value = '\r';
        break;
      case 't':
        value = '\t';
        break;
      case 'v':
        value = '\v';
        break;
      case '\\':
      case '\'':
      case '"':
        value = static_cast<unsigned char>(s[i]);
        break;
      case 'x':
        if (i + 1 < s.size() && hexDigit(s[i + 1]) >= 0) {
          value = hexDigit(s[++i]);
          if (i + 1 < s.size() && hexDigit(s[i + 1]) >= 0) value = value * 16 + hexDigit(s[++i]);
        }
        break;
      default:
        if (octalDigit(s[i]) >= 0) {
          value = octalDigit(s[i]);
          for (int n = 1; n < 3 && i + 1 < s.size() && octalDigit(s[i + 1]) >= 0; ++n)
            value = value * 8 + octalDigit(s[++i]);
        }
    }
    if (value <= 0 || value > 0xff) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The manager's environment, asked when the menu opens something.
std::vector<std::string> managerSessionEnvironment() {
  const process::RunResult r = process::Run(process::Command{
      .name = "systemctl", .args = {"--user", "show-environment"}, .env = {}, .dir = {}});
  if (!r.ok()) return {};
  return sessionEnvironment(r.output);
}

}  // namespace

std::vector<std::string> sessionEnvironment(std::string_view manager_environment) {
  std::vector<std::string> out;
  while (!manager_environment.empty()) {
    const std::size_t end = manager_environment.find('\n');
    std::string_view line = manager_environment.substr(0, end);
    manager_environment.remove_prefix(end == std::string_view::npos ? manager_environment.size()
                                                                    : end + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || !sessionVariable(line.substr(0, eq))) continue;
    std::string_view value = line.substr(eq + 1);
    std::optional<std::string> text = std::string(value);
    if (value.starts_with("$'")) {
      if (value.size() < 3 || !value.ends_with('\'')) continue;
      text = unquoteDollar(value.substr(2, value.size() - 3));
    }
    if (text) out.push_back(std::string(line.substr(0, eq + 1)) + *text);
  }
  return out;
}

process::Command outsideService(process::Command cmd, const DesktopOptions& desktop) {
  // Stopping a systemd service ends every process it started, and the
  // update's installer stops this one: the update, and a browser the
  // dashboard item started, must live elsewhere.
  if (!desktop.systemd_service) return cmd;
  if (!process::LookPath("systemd-run")) return cmd;
  std::vector<std::string> args = {"--user", "--scope", "--collect", "--quiet", "--", cmd.name};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.name = "systemd-run";
  cmd.args = std::move(args);
  return cmd;
}

void openWithDesktop(const std::string& target, const DesktopOptions& desktop) {
  // Started by the service manager, this process has the environment of its
  // start, which may be from before the desktop was up: the manager's own
  // is the session's as it is now.
  std::vector<std::string> env;
  if (desktop.systemd_service) env = managerSessionEnvironment();
  const process::Command cmd = outsideService(
      {.name = "xdg-open", .args = {target}, .env = std::move(env), .dir = {}}, desktop);
  if (auto started = process::Start(cmd, {.new_console = true}); !started) {
    Logf("[tray] open {}: {}", Quote(target), started.error().Message());
  }
}

void startUpdate(const std::filesystem::path& program, const DesktopOptions& desktop) {
  const process::Command cmd =
      outsideService({.name = program.string(), .args = {"update"}, .env = {}, .dir = {}}, desktop);
  auto started = StartTask([cmd, program] {
    Logf("[update] running {} update", program.string());
    if (auto ran = process::RunAttached(cmd); !ran) {
      Logf("[update] {} update failed: {}", program.string(), ran.error().Message());
    } else {
      Logf("[update] {} update finished", program.string());
    }
  });
  if (!started) Logf("[update] {}", started.error().Message());
}

namespace {

// The doctor's report on its standard output, whatever its exit status
// (which says whether every link works); empty when it could not run.
std::string doctorReport(const std::filesystem::path& program) {
  std::string report;
  const process::Command cmd{
      .name = program.string(), .args = {"doctor", "--json"}, .env = {}, .dir = {}};
  auto ran = process::RunAttached(cmd, Context::Background(),
                                  [&](std::string_view piece) { report.append(piece); });
  if (!ran && report.empty()) Logf("[tray] {} doctor: {}", program.string(), ran.error().Message());
  return report;
}

// Whether the session has a display of that kind: this process' variable,
// or the service manager's, which a service started before the desktop
// lacks in its own environment.
bool sessionHas(std::string_view name, const std::vector<std::string>& session_env) {
  for (const std::string& entry : session_env) {
    if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return !Getenv(std::string(name)).value_or("").empty();
}

}  // namespace

void copyDiagnostics(const std::filesystem::path& program, const std::filesystem::path& report_file,
                     const DesktopOptions& desktop) {
  auto started = StartTask([program, report_file, desktop] {
    const std::string report = doctorReport(program);
    if (report.empty()) return;
    if (auto r = WriteFileAtomic(
            report_file, report,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !r) {
      Logf("[tray] copy diagnostics: {}", r.error().Message());
      return;
    }
    std::vector<std::string> env;
    if (desktop.systemd_service) env = managerSessionEnvironment();
    auto cmd = clipboardCommand(
        sessionHas("WAYLAND_DISPLAY", env), sessionHas("DISPLAY", env),
        [](std::string_view name) { return process::LookPath(name).has_value(); }, report,
        report_file);
    if (!cmd) {
      // No clipboard program: the report is in its file, shown to the user.
      Logf("[tray] diagnostics written to {}", report_file.string());
      openWithDesktop(report_file.string(), desktop);
      return;
    }
    cmd->env = std::move(env);
    // The clipboard programs stay to serve what they hold; nothing waits.
    if (auto r = process::Start(outsideService(*cmd, desktop), {.new_console = true}); !r) {
      Logf("[tray] copy diagnostics: {}", r.error().Message());
      openWithDesktop(report_file.string(), desktop);
      return;
    }
    Logf("[tray] diagnostics copied to the clipboard (also in {})", report_file.string());
  });
  if (!started) Logf("[tray] copy diagnostics: {}", started.error().Message());
}

}  // namespace vonra::tray
