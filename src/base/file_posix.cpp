#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/file.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

std::error_code errnoCode(int err) {
  return {err, std::generic_category()};
}

// Closes on every way out; Close() reports the result where it matters.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errnoCode(errno)));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errnoCode(errno)));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The temporary name is private to this call (O_EXCL); errors name the file
  // the caller asked for, which is what the user knows.
  fs::path tmp;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + randomSuffix());
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (raw_fd < 0 && (errno != EEXIST || attempt >= 16)) {
      return Fail(PathError("open", path, errnoCode(errno)));
    }
  }
  Fd fd(raw_fd);
  auto fail = [&](std::string_view op, int err) -> Result<void> {
    fd.Close();
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, errnoCode(err)));
  };
  if (::fchmod(fd.get(), bits) != 0) return fail("chmod", errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  // On the disk before it takes the old file's place, so that a crash leaves
  // the old content or the new, never an empty file.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable; a failure here changes nothing for readers.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return Ok();
}

Result<void> EnsureOwnerOnlyFile(const fs::path& path) {
  constexpr mode_t kOwnerOnly = 0600;
  // O_EXCL: never over a file that appeared meanwhile, and never through a
  // symbolic link, dangling or not.
  Fd created(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
  if (created.get() >= 0) {
    // open applies the umask, which can only take bits away; set exactly.
    if (::fchmod(created.get(), kOwnerOnly) != 0) {
      return Fail(PathError("chmod", path, errnoCode(errno)));
    }
    return Ok();
  }
  if (errno != EEXIST) return Fail(PathError("create", path, errnoCode(errno)));
  Fd existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (existing.get() < 0) {
    if (errno == ELOOP) return Ok();  // a symbolic link: its owner put it there on purpose
    return Fail(PathError("open", path, errnoCode(errno)));
  }
  struct stat st {};
  if (::fstat(existing.get(), &st) != 0) return Fail(PathError("stat", path, errnoCode(errno)));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return Ok();
  if (::fchmod(existing.get(), (st.st_mode & 07777) & ~mode_t{077}) != 0) {
    return Fail(PathError("chmod", path, errnoCode(errno)));
  }
  return Ok();
}

Result<fs::path> WriteNewFile(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                              std::string_view bytes, fs::perms mode) {
  const auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  fs::path path;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    path = dir / (std::string(prefix) + randomSuffix() + std::string(suffix));
    raw_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
    if (raw_fd < 0 && (errno != EEXIST || attempt >= 16)) {
      return Fail(PathError("open", path, errnoCode(errno)));
    }
  }
  Fd fd(raw_fd);
  auto fail = [&](std::string_view op, int err) -> Result<fs::path> {
    fd.Close();
    ::unlink(path.c_str());
    return Fail(PathError(op, path, errnoCode(err)));
  };
  if (::fchmod(fd.get(), bits) != 0) return fail("chmod", errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return fail("close", errno);
  return path;
}

Result<NewFile> NewFile::Create(const fs::path& path, fs::perms mode) {
  const auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return Fail(PathError("open", path, errnoCode(errno)));
  NewFile file(path, fd);
  // open applies the umask, which can only take bits away; set exactly.
  if (::fchmod(fd, bits) != 0) return Fail(PathError("chmod", path, errnoCode(errno)));
  return file;
}

Result<void> NewFile::Write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path_, errnoCode(errno)));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<void> NewFile::Close() {
  if (handle_ == kNoHandle) return Ok();
  if (!closeHandle()) return Fail(PathError("write", path_, errnoCode(errno)));
  return Ok();
}

bool NewFile::closeHandle() {
  if (handle_ == kNoHandle) return true;
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  return ::close(fd) == 0;
}

Result<fs::path> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  if (ec) return Fail(PathError("mkdir", fs::path(std::string(prefix)), ec));
  // mkdtemp makes the folder with mode 0700 (the umask can only take bits
  // away) and never takes one that exists: from its first moment nobody
  // else can put a file or a link into it.
  std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    return Fail(PathError("mkdir", fs::path(name), errnoCode(errno)));
  }
  const fs::path dir(name);
  // A umask that took the owner's own bits leaves a folder we could not
  // use: give them back (this never opens it to anybody else).
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) {
    if (::chmod(name.c_str(), 0700) != 0) {
      const int err = errno;
      ::rmdir(name.c_str());
      return Fail(PathError("chmod", dir, errnoCode(err)));
    }
  }
  return dir;
}

}  // namespace vonra
