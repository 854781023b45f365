// The log file on POSIX systems: standard output and error are the file, and
// every text the process writes to them passes through RotatingLog, which
// moves the file aside when a write would take it past its limit, follows
// the file's name when someone else moved or removed it, and copies the
// text to the journal's stream under systemd.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/log_file.h"
#include "base/console.h"
#include "base/file.h"
#include "base/result.h"

namespace vonra::agent {

Result<void> redirectOutputTo(const std::filesystem::path& path, const LogOptions& options);

namespace {

namespace fs = std::filesystem;

Result<int> openLog(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrap("open log file", PathError("open", path, {errno, std::generic_category()})));
  }
  return fd;
}

// Makes `fd` standard output and standard error (children started later
// write there too) and closes it.
void takeStandardOutput(int fd) {
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) ::close(fd);
}

// Called by WriteWhole under the output lock, so one text is written whole
// and no other starts before the file has been moved aside. Children write
// to the same file without passing here; they are counted in the file's
// size all the same, since that is read from the file before each write.
class RotatingLog final : public OutputFile {
 public:
  RotatingLog(fs::path path, std::uintmax_t limit, int journal_fd)
      : path_(std::move(path)), limit_(limit), journal_fd_(journal_fd) {}

  void Write(std::string_view text) override {
    prepare(text.size());
    WriteAll(STDOUT_FILENO, text);
    copyToJournal(text);
  }

 private:
  // Points standard output and error at a file of `path_` again: after the
  // old one was moved aside, or when the name no longer leads to the file
  // written (someone moved or removed it: its lines would be lost there).
  void prepare(std::size_t incoming) {
    struct stat open_file {};
    if (::fstat(STDOUT_FILENO, &open_file) != 0) return;
    struct stat named {};
    const bool same = ::stat(path_.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
                      named.st_ino == open_file.st_ino;
    if (same) {
      const auto size = static_cast<std::uintmax_t>(open_file.st_size);
      // A file already empty takes a text larger than the limit whole.
      if (size == 0 || size + incoming <= limit_) return;
      auto rotated = path_;
      rotated += ".1";
      std::error_code ec;
      fs::rename(path_, rotated, ec);
      if (ec) return;  // as at start: a log that cannot be moved keeps growing
    }
    if (auto fd = openLog(path_)) takeStandardOutput(*fd);
  }

  // The journal's stream is a socket; a journal that went away (its end
  // closed) must not end the process with SIGPIPE, and is not written again.
  void copyToJournal(std::string_view text) {
    while (journal_fd_ >= 0 && !text.empty()) {
      const ssize_t n = ::send(journal_fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(journal_fd_);
        journal_fd_ = -1;
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const fs::path path_;
  const std::uintmax_t limit_;
  int journal_fd_;
};

// A copy of standard error when it is the journal's stream, else -1.
int journalCopy(const LogOptions& options) {
  if (options.journal_stream.empty()) return -1;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0) return -1;
  if (!IsJournalStream(options.journal_stream, static_cast<std::uintmax_t>(err.st_dev),
                       static_cast<std::uintmax_t>(err.st_ino))) {
    return -1;
  }
  return ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

Result<void> redirectOutputTo(const fs::path& path, const LogOptions& options) {
  auto fd = openLog(path);
  if (!fd) return Fail(fd.error());
  const int journal_fd = journalCopy(options);
  // From here the console receives nothing more from this process. The
  // writer lives as long as the process: detached tasks may write until
  // it ends.
  takeStandardOutput(*fd);
  SetOutputFile(new RotatingLog(path, options.rotate_size, journal_fd));
  return Ok();
}

}  // namespace vonra::agent
