// The credential files on POSIX systems: owner-only modes, whole-file
// replacement by rename, and errors worded "op path: reason".
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "keystore/internal.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;

Error pathError(std::string_view op, const fs::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Errorf("{} {}: {}", op, displayPath(path), reason);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { release(); }
  int get() const { return fd_; }
  // Closes now, reporting the result (a write may fail only at close).
  int release() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Creates each missing folder of `dir` with mode 0700; a created folder is
// set to exactly 0700 whatever the umask.
Result<void> mkdirAll(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(pathError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Ok();  // made by another process meanwhile
    return Fail(pathError("mkdir", dir, errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(pathError("chmod", dir, errno));
  return Ok();
}

}  // namespace

Result<fs::path> makeOwnerOnlyDirs(const fs::path& dir) {
  if (auto r = mkdirAll(dir); !r) return Fail(r.error());
  return dir;
}

Result<std::string> readFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(pathError("open", path, errno));
  std::string data;
  std::array<char, 16384> buf;
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(pathError("read", path, errno));
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  return data;
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data) {
  std::array<unsigned char, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return Fail(Error("generate temporary name"));
  }
  std::string name = "." + path.filename().string() + ".tmp-";
  for (unsigned char c : suffix)
    name += fmt::format("{:02x}", c);
  fs::path tmp = path.parent_path() / name;

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(pathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    fd.release();
    ::unlink(tmp.c_str());
    return Fail(pathError(op, op == "rename" ? path : tmp, err));
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  // On disk before it takes the old file's place, so a crash leaves either
  // the old bundle or the new one, never an empty file.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.release() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Ok();
}

Result<void> removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return Fail(pathError("remove", path, errno));
  return Ok();
}

}  // namespace vonra::keystore
