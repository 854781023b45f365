// `vonra update`: bring the installed agent up to the newest published
// release. The steps, in order: ask the release catalogue for the newest
// version; unless this build is older, stop there; download the archive into
// a fresh temporary folder; verify its SHA-256 against the release's checksum
// list; unpack it; run the new program's `install`, which replaces the
// installed programs and restarts the agent. Nothing installed is touched
// before the checksum has been verified, and the temporary folder is removed
// on every way out.
//
// The steps are separate operations so that each can be tested on its own;
// Run strings them together and prints the command's lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/process.h"
#include "release/signature.h"

// libzip's archive handle.
struct zip;

namespace vonra::update {

// Nothing arrived from the server for the stall limit.
inline const ErrorKind kStalled{"stalled"};
// A download, or the unpacking, passed one of the bounds below.
inline const ErrorKind kTooLarge{"too large"};
// A download took longer than its overall time limit.
inline const ErrorKind kTooSlow{"too slow"};

// Bounds no real release comes near (its programs weigh a few MiB) that
// keep a wrong or hostile release site from filling the disk or holding
// the command for ever.
inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The archive as downloaded (a larger announced length is refused before a
// byte is written).
inline constexpr std::uint64_t kMaxArchiveSize = 256 * kMiB;
// One unpacked member, and all of them together (a zip bomb stops there).
inline constexpr std::uint64_t kMaxMemberSize = 256 * kMiB;
inline constexpr std::uint64_t kMaxUnpackedSize = 512 * kMiB;
// The whole of a download has max(kMinDownloadTime, size / kMinDownloadRate),
// the size being the announced length or, without one, the bound on it:
// a site that trickles a byte now and then is given up as well.
inline constexpr std::uint64_t kMinDownloadRate = 64 * 1024;  // bytes per second
inline constexpr std::chrono::milliseconds kMinDownloadTime = std::chrono::minutes(5);

struct TransferOptions {
  // A connection that delivers nothing for this long is given up.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  bool progress = false;
  std::uint64_t max_size = kMaxArchiveSize;
  std::chrono::milliseconds min_time = kMinDownloadTime;
  std::uint64_t min_rate = kMinDownloadRate;
  // Polled while the exchange runs; true stops it with kInterrupted.
  std::function<bool()> interrupted{};
};

struct UnpackOptions {
  std::uint64_t max_member = kMaxMemberSize;
  std::uint64_t max_total = kMaxUnpackedSize;
  // Polled between pieces; true stops with kInterrupted.
  std::function<bool()> interrupted{};
};

// How long an updated agent has to come online before the update goes back
// to the programs it replaced.
inline constexpr std::chrono::milliseconds kOnlineLimit = std::chrono::seconds(60);
// The kept programs' extension: vonra.prev and vonrad.prev beside the
// installed ones.
inline constexpr const char* kKeptExtension = ".prev";

struct Options {
  bool check = false;  // only report whether an update is available
  // The running build's version and the release site (the build's own
  // unless a test points elsewhere).
  std::string version;
  std::string base_url;
  // Not empty: the Debian package that installed the running program. The
  // package manager owns its files, so a newer release is only pointed at
  // (its package on the release site), never installed by replacing them.
  std::string package{};
  // The release publisher's keys this build trusts (build::kReleaseKeys).
  // With any, the checksum list must carry a good signature by one of them
  // (release/signature.h); without, the list is believed as it comes and
  // the command says once that the update is not signed.
  std::vector<release::PublicKey> keys{};
  // The downloads' bounds and time limits, and the progress line on
  // standard error (a terminal; also while waiting for the new agent).
  TransferOptions transfer{};
  UnpackOptions unpack{};

  // The installation folder (install::canonicalDir). When it holds the
  // programs, they are kept beside (keepPrograms) before the installer
  // runs, and once it has run the new agent has `online_limit` to report
  // online (asked every `online_poll` through `online` with the newly
  // installed program); if it does not, the kept programs are put back and
  // `restart` restarts the agent. Empty: nothing kept, nothing waited for.
  std::filesystem::path install_dir{};
  std::chrono::milliseconds online_limit = kOnlineLimit;
  std::chrono::milliseconds online_poll = std::chrono::seconds(1);
  std::function<bool(const std::filesystem::path& program)> online{};
  std::function<Result<void>()> restart{};
};

// The whole command: prints to standard output, returns the error the
// command shell reports. From the moment the temporary folder exists until
// Run returns, SIGINT, SIGTERM and SIGHUP (Ctrl+C and a closing console on
// Windows) stop the work instead of the process (an InterruptCatcher): the
// folder is removed and Run fails with kInterrupted; main then ends the
// process as the signal would have (EndIfInterrupted). A running installer
// is waited for first.
[[nodiscard]] Result<void> Run(const Options& options);

// `vonra update --rollback`: puts the programs kept by the last update back
// in options.install_dir and restarts the agent (options.restart); prints
// "✓  Went back to <version>.". The one way a newer version gives way to
// an older one. Error: "no earlier version is kept in <folder>".
[[nodiscard]] Result<void> Rollback(const Options& options);

// Whether the agent is online as `program` sees it: `program status --json`
// answers within 10 s (statusSaysOnline).
bool AgentOnline(const std::filesystem::path& program);
// The verdict on that status: exit status 0 and a JSON object whose "state"
// is "connected". A program without the status command (a release older
// than it) cannot tell, and counts as online.
bool statusSaysOnline(const process::RunResult& ran);

// <dir>/vonra.prev for vonra (vonra.exe: vonra.prev).
std::filesystem::path keptProgram(const std::filesystem::path& dir, std::string_view program);
// Copies the programs of `dir` to their kept names (whole or not at all),
// replacing earlier ones; a kept vonrad without a vonrad is removed. False
// when `dir` holds no vonra (nothing installed: nothing kept).
[[nodiscard]] Result<bool> keepPrograms(const std::filesystem::path& dir);
// Puts the kept programs back in their places (a vonrad the kept version did
// not have is removed). Error: "no earlier version is kept in <dir>".
[[nodiscard]] Result<void> restorePrograms(const std::filesystem::path& dir);
// What `program version` reports ("vonra agent 0.3.3" → "0.3.3"), if that.
std::optional<std::string> programVersion(const std::filesystem::path& program);
// Asks `online` until it says yes or `limit` has passed, `poll` apart;
// with `progress`, a line on standard error counts the seconds.
bool waitOnline(const std::function<bool()>& online, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll, bool progress);

// How a bound is named in messages: "256 MiB", "64 KiB", "100 bytes".
std::string sizeText(std::uint64_t bytes);

// Fetches `url` into `folder`, under the last element of the address, as it
// arrives, into a file it creates (never an existing one, never through a
// link; owner-only); returns the file's path. Errors: "download <url>:
// <cause>", "download <url>: HTTP <status>", a file error unchanged;
// "download <url>: nothing arrived for 1m0s — giving up" (kStalled),
// "download <url>: larger than 256 MiB — giving up" (kTooLarge, also when
// announced), "download <url>: not finished within 5m0s — giving up"
// (kTooSlow), "download <url>: interrupted" (kInterrupted).
[[nodiscard]] Result<std::filesystem::path> download(const std::string& url,
                                                     const std::filesystem::path& folder,
                                                     const TransferOptions& options = {});

// Succeeds only when the checksum list at `list_url` (its first 65,536
// bytes) has a line "<digest> <archive's file name>" and the first such line
// gives the archive's SHA-256 in lower-case hex. Refusals: "could not fetch
// checksums for this release — not installing", "<name> is not listed in the
// release checksums — refusing to install", "checksum mismatch for <name> —
// refusing to install". The list's download is given up as the archive's
// is, its size taken as 64 KiB.
//
// With `keys`, the list counts only when <list_url>.sig holds a signature
// of it by one of them that verifies (release::VerifyList's refusals), and
// is checked before the list is read: "this release's checksum list is not
// signed — refusing to install" when there is no such file, "could not
// fetch the signature of this release's checksums — not installing" when it
// cannot be had.
[[nodiscard]] Result<void> verify(const std::filesystem::path& archive, const std::string& list_url,
                                  const TransferOptions& options = {},
                                  const std::vector<release::PublicKey>& keys = {});
// The list's verdict on a file `name` whose SHA-256 is `digest`: the first
// line of exactly two blank-separated fields whose second is `name` decides.
[[nodiscard]] Result<void> checkListed(std::string_view list, std::string_view name,
                                       std::string_view digest);

// Unpacks the archive into `folder` (a zip: extractZip).
[[nodiscard]] Result<void> extract(const std::filesystem::path& archive,
                                   const std::filesystem::path& folder,
                                   const UnpackOptions& options = {});
// Writes every member of the zip that is not a folder directly into
// `folder` (writeEntry), in the order of the zip's central directory. The
// sizes the zip declares are weighed against the bounds before anything is
// written; what is really written is counted as well. Past a bound:
// "zip: "<name>" unpacks to more than 256 MiB — refusing to install", "zip:
// the archive unpacks to more than 512 MiB — refusing to install"
// (kTooLarge).
[[nodiscard]] Result<void> extractZip(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder,
                                      const UnpackOptions& options = {});

// extractZip of a zip held in memory (the fuzz target's way in).
[[nodiscard]] Result<void> extractZipBytes(std::string_view bytes,
                                           const std::filesystem::path& folder,
                                           const UnpackOptions& options = {});

// What extractZip does once the archive is open; the caller keeps `zip`.
[[nodiscard]] Result<void> unpackZip(::zip* zip, const std::filesystem::path& folder,
                                     const UnpackOptions& options);

// One archive member's data, read piece by piece: up to `size` bytes, 0 at
// the end. Closed when destroyed.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};
using EntryOpener = std::function<Result<std::unique_ptr<EntryReader>>()>;

// The file name a member lands under: the last element of `name`, with "/"
// and "\" both separators, trailing separators and a drive ("C:") or share
// ("\\host\share") prefix dropped. "." for an empty name, "\" for one of
// nothing but separators or a drive: such members are skipped.
std::string entryFileName(std::string_view name);

// Writes one member into `folder` under entryFileName(name), 0755, opening
// its data through `open` only when it is written. The file is created anew
// (never written through a link); an earlier member or file of that name is
// replaced. At most options.max_member bytes, and at most `total_left`,
// which it lowers by what it wrote. A name that cannot be written appears
// in the error as it is when printable, else quoted.
[[nodiscard]] Result<void> writeEntry(const std::filesystem::path& folder, std::string_view name,
                                      const EntryOpener& open, const UnpackOptions& options,
                                      std::uint64_t& total_left);

// Runs `program install` on this process's console and waits for it:
// "exit status N" when it fails.
[[nodiscard]] Result<void> runInstaller(const std::filesystem::path& program);

}  // namespace vonra::update
