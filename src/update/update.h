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
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::update {

// Nothing arrived from the server for the stall limit.
inline const ErrorKind kStalled{"stalled"};

struct Options {
  bool check = false;  // only report whether an update is available
  // The running build's version and the release site (the build's own
  // unless a test points elsewhere).
  std::string version;
  std::string base_url;
  // A connection that delivers nothing for this long is given up.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // Draw a progress line on standard error while downloading (a terminal).
  bool progress = false;
};

// The whole command: prints to standard output, returns the error the
// command shell reports.
[[nodiscard]] Result<void> Run(const Options& options);

struct TransferOptions {
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  bool progress = false;
};

// Fetches `url` into `folder`, under the last element of the address, as it
// arrives (no size limit); returns the file's path. Errors: "download <url>:
// <cause>", "download <url>: HTTP <status>", a file error unchanged.
[[nodiscard]] Result<std::filesystem::path> download(const std::string& url,
                                                     const std::filesystem::path& folder,
                                                     const TransferOptions& options = {});

// Succeeds only when the checksum list at `list_url` (its first 65,536
// bytes) has a line "<digest> <archive's file name>" and the first such line
// gives the archive's SHA-256 in lower-case hex. Refusals: "could not fetch
// checksums for this release — not installing", "<name> is not listed in the
// release checksums — refusing to install", "checksum mismatch for <name> —
// refusing to install".
[[nodiscard]] Result<void> verify(const std::filesystem::path& archive, const std::string& list_url,
                                  const TransferOptions& options = {});

// Unpacks the archive into `folder` (a zip: extractZip).
[[nodiscard]] Result<void> extract(const std::filesystem::path& archive,
                                   const std::filesystem::path& folder);
// Writes every member of the zip that is not a folder directly into
// `folder` (writeEntry), in the order of the zip's central directory.
[[nodiscard]] Result<void> extractZip(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder);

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

// Writes one member into `folder` under entryFileName(name) (created or
// truncated, 0755), opening its data through `open` only when it is written.
[[nodiscard]] Result<void> writeEntry(const std::filesystem::path& folder, std::string_view name,
                                      const EntryOpener& open);

// Runs `program install` on this process's console and waits for it:
// "exit status N" when it fails.
[[nodiscard]] Result<void> runInstaller(const std::filesystem::path& program);

}  // namespace vonra::update
