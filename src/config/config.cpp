#include "config/config.h"

#include "base/file.h"
#include "platform/paths.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

constexpr char kFileName[] = "config.json";

}  // namespace

Result<fs::path> Dir() {
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrap("home dir", home.error()));
  fs::path dir = *home / kFolderName;
  if (auto made = MakeDirs(dir, fs::perms::owner_all); !made) return Fail(made.error());
  return dir;
}

Result<Config> Load() {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  // Whatever keeps the file from being read, the remedy is to enroll.
  auto bytes = ReadFile(*dir / kFileName);
  if (!bytes) return Fail(Error(kNotLoggedIn));
  Config cfg;
  if (auto decoded = json::Unmarshal(*bytes, cfg); !decoded) {
    return Fail(Wrap("parse config", decoded.error()));
  }
  return cfg;
}

Result<void> Save(const Config& cfg) {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  auto bytes = json::MarshalIndent(cfg);  // four strings: cannot fail
  if (!bytes) return Fail(bytes.error());
  // Through a temporary file and a rename: a write cut short (disk full)
  // must not leave a truncated file in place of the enrollment.
  return WriteFileAtomic(*dir / kFileName, *bytes, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace vonra::config
