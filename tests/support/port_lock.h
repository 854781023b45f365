// A fixed loopback port that more than one test binds (the release site of
// the update's end-to-end tests, fixed per build folder since it is built
// into the older programs): each test holds this lock while it uses the
// port, and waits for the others. An exclusive flock on a file named for the
// port in the temporary folder; the kernel drops it when the holder ends,
// however it ends.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vonra::support {

class PortLock {
 public:
  // Waits until no other holder of `port`'s lock is left.
  explicit PortLock(std::uint16_t port) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vonra-port-" + std::to_string(port) + ".lock");
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vonra::support
