// Keeping the installed programs before an update, asking the new agent
// whether it came online, and going back to the kept programs.
#include <algorithm>
#include <thread>

#include "base/console.h"
#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "json/json.h"
#include "platform/executable.h"
#include "process/process.h"
#include "release/release.h"
#include "update/update.h"

namespace vonra::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A status that takes longer than this is no answer.
constexpr auto kStatusLimit = std::chrono::seconds(10);

const char* const kPrograms[] = {platform::kProgramFile, platform::kDaemonFile};

// A copy of `from` at `to` (0755) that is either whole or not there: written
// beside it, then renamed over whatever `to` was.
Result<void> copyWhole(const fs::path& from, const fs::path& to) {
  auto bytes = ReadFile(from);
  if (!bytes) return Fail(bytes.error());
  return WriteFileAtomic(to, *bytes, static_cast<fs::perms>(0755));
}

// `prev` in the place of `target`, which may be a program that runs (on
// Windows it cannot be replaced then: it is moved aside to ".old" first,
// which the next install sweeps away).
Result<void> putBack(const fs::path& prev, const fs::path& target) {
  std::error_code ec;
  fs::rename(prev, target, ec);
  if (!ec) return Ok();
  fs::path aside = target;
  aside += ".old";
  std::error_code ignored;
  fs::rename(target, aside, ignored);
  fs::rename(prev, target, ec);
  if (ec) return Fail(PathError("rename", prev, ec));
  return Ok();
}

}  // namespace

fs::path keptProgram(const fs::path& dir, std::string_view program) {
  return dir / fs::path(program).replace_extension(kKeptExtension);
}

Result<bool> keepPrograms(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || !fs::is_regular_file(dir / platform::kProgramFile, ec)) return false;
  for (const char* program : kPrograms) {
    const fs::path kept = keptProgram(dir, program);
    if (fs::is_regular_file(dir / program, ec)) {
      if (auto ok = copyWhole(dir / program, kept); !ok) return Fail(ok.error());
    } else {
      // A kept vonrad of an older time would come back beside a vonra
      // that never had it.
      fs::remove(kept, ec);
    }
  }
  return true;
}

Result<void> restorePrograms(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(keptProgram(dir, platform::kProgramFile), ec)) {
    return Fail(Errorf("no earlier version is kept in {}", dir.string()));
  }
  for (const char* program : kPrograms) {
    const fs::path kept = keptProgram(dir, program);
    if (fs::is_regular_file(kept, ec)) {
      if (auto ok = putBack(kept, dir / program); !ok) return ok;
    } else {
      // The kept version had no background program: neither has it now.
      fs::remove(dir / program, ec);
    }
  }
  return Ok();
}

bool statusSaysOnline(const process::RunResult& ran) {
  // A release from before `vonra status` cannot say either way: nothing
  // tells against it, so it stands as it did before updates waited.
  if (ran.exit_code == 1 && ran.output.find("unknown command \"status\"") != std::string::npos) {
    return true;
  }
  if (!ran.error.has_value() && ran.exit_code == 0) {
    auto status = json::Parse(ran.output);
    if (!status || status->kind() != json::Value::Kind::kObject) return false;
    const json::Value* state = status->Find("state");
    return state != nullptr && state->kind() == json::Value::Kind::kString &&
           state->Text() == "connected";
  }
  return false;
}

bool AgentOnline(const fs::path& program) {
  process::Command status;
  status.name = program.string();
  status.args = {"status", "--json"};
  return statusSaysOnline(process::Run(status, Context::Background().WithTimeout(kStatusLimit)));
}

std::optional<std::string> programVersion(const fs::path& program) {
  process::Command version;
  version.name = program.string();
  version.args = {"version"};
  auto ran = process::Run(version, Context::Background().WithTimeout(kStatusLimit));
  constexpr std::string_view kPrefix = "vonra agent ";
  const std::string_view out = TrimSpace(ran.output);
  if (ran.error || !out.starts_with(kPrefix)) return std::nullopt;
  auto parsed = release::parseLatest(out.substr(kPrefix.size()));
  return parsed;
}

bool waitOnline(const std::function<bool()>& online, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll, bool progress) {
  const auto start = Clock::now();
  bool up = false;
  for (;;) {
    if (online()) {
      up = true;
      break;
    }
    const auto waited = Clock::now() - start;
    if (waited >= limit) break;
    if (progress) {
      Errf("\r  waiting for the agent to come online\u2026 {}s",
           std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(
        poll, limit - std::chrono::duration_cast<Clock::duration>(waited)));
  }
  if (progress) Errf("\n");
  return up;
}

Result<void> Rollback(const Options& options) {
  if (options.install_dir.empty()) return Fail(Error("vonra is not installed here"));
  const fs::path kept = keptProgram(options.install_dir, platform::kProgramFile);
  std::error_code ec;
  if (!fs::is_regular_file(kept, ec)) {
    return Fail(Errorf("no earlier version is kept in {}", options.install_dir.string()));
  }
  const std::string version = programVersion(kept).value_or("the kept version");
  if (auto ok = restorePrograms(options.install_dir); !ok) return ok;
  if (options.restart) {
    if (auto ok = options.restart(); !ok) return Fail(Wrap("restart the agent", ok.error()));
  }
  Outf("\u2713  Went back to {}.\n", version);
  return Ok();
}

}  // namespace vonra::update
