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
  if (auto ok = verify(*archive, release::ChecksumsURL(*latest, options.base_url), transfer); !ok) {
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

  // Once started, the installer is waited for: stopping half-way through
  // replacing the programs would leave neither version.
  if (InterruptCaught()) return Fail(Error(kInterrupted));
  Outln("Installing\u2026");
  return runInstaller(program);
}

}  // namespace vonra::update
