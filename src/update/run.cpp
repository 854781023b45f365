#include "base/console.h"
#include "base/file.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "platform/executable.h"
#include "process/process.h"
#include "release/release.h"
#include "update/update.h"

namespace vonra::update {
namespace {

namespace fs = std::filesystem;

// Removes the temporary folder with everything in it on every way out of
// the command; a failure to remove it changes nothing for the user.
class FolderRemover {
 public:
  explicit FolderRemover(fs::path dir) : dir_(std::move(dir)) {}
  ~FolderRemover() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;

 private:
  fs::path dir_;
};

}  // namespace

Result<void> runInstaller(const fs::path& program) {
  // Started directly, on our own console: the installer's messages appear
  // among ours, and its questions (if any) reach the user.
  process::Command installer;
  installer.name = program.string();
  installer.args = {"install"};
  return process::RunAttached(installer);
}

Result<void> Run(const Options& options) {
  auto latest = release::Latest(options.base_url);
  if (!latest) return Fail(latest.error());
  Outf("Installed: {}\nLatest:    {}\n\n", options.version, *latest);
  // Equal versions, an older release (no downgrade) and versions that do not
  // parse all end here.
  if (!release::IsOlder(options.version, *latest)) {
    Outln("Already up to date.");
    return Ok();
  }
  if (!options.package.empty()) {
    const std::string deb = release::DebURL(*latest, options.base_url);
    Outf(
        "Update available. This vonra came with the Debian package {}, so the package manager "
        "updates it:\n"
        "  curl -fLO {}\n"
        "  sudo apt install ./{}\n"
        "(the package's SHA-256 is in {})\n",
        Quote(options.package), deb, deb.substr(deb.rfind('/') + 1),
        release::ChecksumsURL(*latest, options.base_url));
    if (options.check) return Ok();
    return Fail(Errorf(
        "not replacing files that the package manager owns \u2014 update the package {} instead",
        Quote(options.package)));
  }
  if (options.check) {
    Outf("Update available. Install it with: vonra update\n");
    return Ok();
  }

  // From here on a request to stop (Ctrl+C, SIGTERM, SIGHUP, a closing
  // console) stops the work and leaves the folder to be removed; the catcher
  // outlives the remover, so no such request can end the process while the
  // folder exists.
  InterruptCatcher interrupts;
  auto folder = MakeTempDir("vonra-update-");
  if (!folder) return Fail(folder.error());
  FolderRemover remover(*folder);

  TransferOptions transfer = options.transfer;
  transfer.interrupted = InterruptCaught;
  UnpackOptions unpack = options.unpack;
  unpack.interrupted = InterruptCaught;
  Outf("Downloading {}\u2026\n", *latest);
  auto archive = download(release::ArchiveURL(*latest, options.base_url), *folder, transfer);
  if (!archive) return Fail(archive.error());
  if (options.keys.empty()) {
    Outln("This build trusts no release key: the update is not signed.");
  }
  if (auto ok = verify(*archive, release::ChecksumsURL(*latest, options.base_url), transfer,
                       options.keys);
      !ok) {
    return ok;
  }
  if (auto ok = extract(*archive, *folder, unpack); !ok) return ok;

  const fs::path program = *folder / platform::kProgramFile;
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    return Fail(Error("the downloaded archive did not contain vonra"));
  }
  fs::permissions(program, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return Fail(PathError("chmod", program, ec));

  // The installed programs: a newer one is never replaced by an older one,
  // and they are kept to go back to.
  std::optional<std::string> installed_version;
  bool kept = false;
  if (!options.install_dir.empty()) {
    const fs::path installed = options.install_dir / platform::kProgramFile;
    if (fs::is_regular_file(installed, ec)) {
      installed_version = programVersion(installed);
      if (installed_version && release::IsOlder(*latest, *installed_version)) {
        return Fail(Errorf("the installed vonra is newer ({}) than {} \u2014 not replacing it",
                           *installed_version, *latest));
      }
    }
    auto keeping = keepPrograms(options.install_dir);
    if (!keeping) return Fail(keeping.error());
    kept = *keeping;
  }

  // Once started, the installer is waited for: stopping half-way through
  // replacing the programs would leave neither version.
  if (InterruptCaught()) return Fail(Error(kInterrupted));
  Outln("Installing\u2026");
  if (auto ok = runInstaller(program); !ok || !kept || !options.online) return ok;

  const fs::path installed = options.install_dir / platform::kProgramFile;
  if (waitOnline([&] { return options.online(installed); }, options.online_limit,
                 options.online_poll, options.transfer.progress)) {
    Outln("\u2713  The new agent is online.");
    return Ok();
  }
  const std::string limit = FormatDuration(options.online_limit);
  const std::string earlier = installed_version.value_or("the earlier version");
  if (auto ok = restorePrograms(options.install_dir); !ok) {
    return Fail(Wrap(fmt::format("the new agent did not come online within {}, and going back to "
                                 "{} failed",
                                 limit, earlier),
                     ok.error()));
  }
  std::string restarted;
  if (options.restart) {
    if (auto ok = options.restart(); !ok) restarted = " (restart it: " + ok.error().Message() + ")";
  }
  Outf("The new agent did not come online within {}: went back to {}{}.\n", limit, earlier,
       restarted);
  return Fail(Errorf("the update to {} was rolled back", *latest));
}

}  // namespace vonra::update
