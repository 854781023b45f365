#include "agent/log_file.h"

#include <charconv>

#include "base/file.h"

namespace vonra::agent {
namespace {

// One decimal number taking all of `text`.
bool parseNumber(std::string_view text, std::uintmax_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

// Opens `path` for appending (0600) and points standard output and standard
// error at it; "open log file: …" on failure. One per platform.
Result<void> redirectOutputTo(const std::filesystem::path& path, const LogOptions& options);

bool IsJournalStream(std::string_view journal_stream, std::uintmax_t device, std::uintmax_t inode) {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t want_device = 0;
  std::uintmax_t want_inode = 0;
  return parseNumber(journal_stream.substr(0, colon), want_device) &&
         parseNumber(journal_stream.substr(colon + 1), want_inode) && want_device == device &&
         want_inode == inode;
}

Result<void> teeLogsTo(const std::filesystem::path& path, const LogOptions& options) {
  if (auto r = MakeDirs(path.parent_path().empty() ? "." : path.parent_path(),
                        std::filesystem::perms::owner_all);
      !r) {
    return Fail(Wrap("log directory", r.error()));
  }
  // A failed rename just keeps appending.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > options.rotate_size) {
    auto rotated = path;
    rotated += ".1";
    std::filesystem::rename(path, rotated, ec);
  }
  return redirectOutputTo(path, options);
}

}  // namespace vonra::agent
