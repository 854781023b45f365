// The agent's log file: when the agent runs in the background, standard
// output, standard error and the process log all go to one file, and only
// there. The file keeps one older generation, "<name>.1": an oversized log
// is moved aside at start, and on Linux also while the agent runs, when a
// write would take it past the limit. Under systemd, the same lines also
// go to the stream the service manager handed over, so the journal shows
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::agent {

// A log larger than this is moved aside when the agent starts; one of
// exactly this size is appended to. While the agent runs (Linux), a write
// that would take the log past it moves the log aside first.
inline constexpr std::uintmax_t kLogRotateSize = 8 * 1024 * 1024;

struct LogOptions {
  // The size past which the log is moved aside (tests make it small).
  std::uintmax_t rotate_size = kLogRotateSize;
  // JOURNAL_STREAM as systemd sets it for a service: "<device>:<inode>" of
  // the stream it gave the service as standard output and error. Empty:
  // not under systemd.
  std::string journal_stream;
};

// Creates the log's folder (0700), rotates an oversized log to "<path>.1",
// opens the log for appending (0600) and points standard output and standard
// error at it for the rest of the process; when standard error was the
// journal's stream (see IsJournalStream), every text written to the log also
// goes there. Errors: "log directory: …", "open log file: …".
[[nodiscard]] Result<void> teeLogsTo(const std::filesystem::path& path,
                                     const LogOptions& options = {});

// Whether the stream with this device and inode numbers is the one
// `journal_stream` (JOURNAL_STREAM) names. systemd's own rule: a process
// whose standard error is still that stream talks to the journal; one
// whose output was redirected (or a child that inherited the variable
// only) does not.
bool IsJournalStream(std::string_view journal_stream, std::uintmax_t device, std::uintmax_t inode);

}  // namespace vonra::agent
