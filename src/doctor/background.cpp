// The background agent: registered to start, running, and the last failure
// its log tells of.
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <system_error>

#include "autostart/autostart.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "platform/paths.h"

namespace vonra::doctor {
namespace fs = std::filesystem;

namespace {

// The end of the log is what matters; a log is rotated at 8 MiB.
constexpr std::uintmax_t kLogTail = 256 * 1024;
// A log line shown whole up to this; a longer one is cut.
constexpr std::size_t kMaxLine = 300;

// The lines the agent writes when something failed.
constexpr std::array<std::string_view, 7> kFailureMarks = {
    "connection lost: ",
    "Error: ",
    "[upgrade] version check skipped: ",
    "[scanner] report: ",
    "[agent] ssh dial ",
    "\u2014 run: vonra login",
    "is below the minimum required version",
};
constexpr std::string_view kOnlineMark = "\u2713 Online ";

std::string displayPath(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The last kLogTail bytes of the file, from the first whole line.
Result<std::string> tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read it", displayPath(path)));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  const std::uintmax_t from = size > kLogTail ? size - kLogTail : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (from > 0) {
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

}  // namespace

std::optional<LogError> lastLogError(std::string_view log) {
  std::optional<LogError> last;
  while (!log.empty()) {
    const auto nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    if (line.find(kOnlineMark) != std::string_view::npos) {
      if (last) last->online_since = true;
      continue;
    }
    for (std::string_view mark : kFailureMarks) {
      if (line.find(mark) == std::string_view::npos) continue;
      line = TrimSpace(line);
      std::string text(line.substr(0, kMaxLine));
      if (line.size() > kMaxLine) text += "\u2026";
      last = LogError{QuoteUnprintable(text), false};
      break;
    }
  }
  return last;
}

std::vector<CheckResult> checkBackgroundAgent() {
  std::vector<CheckResult> out;
  out.push_back(timed([] {
    const std::string name = "background agent";
    auto status = autostart::Report();
    if (!status) return result(name, Status::kWarn, status.error().Message());
    if (!status->registered) {
      return result(name, Status::kWarn, "not set to run in the background: " + status->detail,
                    "install it to keep this machine connected: vonra install");
    }
    if (!status->running) {
      return result(name, Status::kWarn, "registered, but not running: " + status->detail,
                    "start it: vonra service start");
    }
    return result(name, Status::kOK, "running: " + status->detail);
  }));
  out.push_back(timed([] {
    const std::string name = "agent log";
    auto home = platform::HomeDir();
    if (!home) return result(name, Status::kSkipped, home.error().Message());
    // Found without making the folder, unlike autostart::LogPath.
    const fs::path path = *home / config::kFolderName / std::string(autostart::kLogFileName);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      return result(name, Status::kSkipped, "no log yet at " + displayPath(path));
    }
    auto text = tail(path);
    if (!text) return result(name, Status::kWarn, text.error().Message());
    auto error = lastLogError(*text);
    if (!error) return result(name, Status::kOK, "no failure in " + displayPath(path));
    if (error->online_since) {
      return result(name, Status::kOK, "online again since its last failure: " + error->line);
    }
    return result(name, Status::kWarn, "last failure: " + error->line,
                  "read the log for what led to it: " + displayPath(path));
  }));
  return out;
}

}  // namespace vonra::doctor
