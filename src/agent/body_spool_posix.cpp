#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "agent/body_spool.h"
#include "base/file.h"
#include "platform/paths.h"

namespace vonra::agent {
namespace {

class FileSpool final : public BodySpool {
 public:
  explicit FileSpool(int fd) : fd_(fd) {}
  ~FileSpool() override { ::close(fd_); }

  Result<void> Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error(fmt::format("write spool: {}", reason(n < 0 ? errno : EIO))));
      size_ += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error(fmt::format("read spool: {}", reason(errno))));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  static std::string reason(int err) {
    return std::error_code(err, std::generic_category()).message();
  }

  int fd_;
};

}  // namespace

Result<std::unique_ptr<BodySpool>> NewBodySpool() {
  std::string path = (platform::TempDir() / "vonra-body-XXXXXX").string();
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // mkstemp opens with O_CREAT|O_EXCL and mode 0600: the file is new and ours.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("create", path, std::error_code(errno, std::generic_category())));
  }
  // Unlinked at once: nothing is left behind on any path, a crash included.
  ::unlink(name.data());
  return std::unique_ptr<BodySpool>(new FileSpool(fd));
}

}  // namespace vonra::agent
