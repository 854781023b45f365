#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "monitor/endpoint.h"
#include "monitor/local_socket.h"
#include "transport/tcp.h"

namespace vonra::monitor {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return PathError(std::string(what), path, {err, std::generic_category()});
}

bool ownPrivateDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// The folder the socket lives in. $XDG_RUNTIME_DIR is only a claim: it is
// used when it is this user's own and closed to others, as the agent's lock
// does. Otherwise a folder of our own in /tmp, where anyone may have made
// that name first: it must be a real folder (lstat: no link), ours and
// closed to others, or the socket is not put there.
Result<std::filesystem::path> socketDir(bool create) {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute() &&
      ::stat(runtime, &st) == 0 && ownPrivateDir(st)) {
    dir = std::filesystem::path(runtime) / "vonraio";
  } else {
    dir = "/tmp/vonraio-" + std::to_string(::geteuid());
  }
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(sysError("mkdir", dir.string(), errno));
  }
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Error(kNoAgent));
    return Fail(sysError("lstat", dir.string(), errno));
  }
  if (!ownPrivateDir(st)) {
    return Fail(
        Errorf("status folder {}: not a folder of this user's closed to others", dir.string()));
  }
  return dir;
}

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("status socket {}: path too long", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

long peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

class UnixListener final : public Listener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixListener() override {
    Close();
    ::close(fd_);
  }

  Result<std::shared_ptr<transport::Stream>> Accept() override {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Fail(sysError("accept", path_, errno));
      }
      if (closed_.load()) {
        ::close(conn);
        return Fail(Error("listener closed"));
      }
      // The socket file is the user's alone, but a process that holds a
      // descriptor from before, or root's, could still connect: only our
      // own user is served.
      if (!peerAllowed(peerUid(conn), static_cast<long>(::geteuid()))) {
        ::close(conn);
        continue;
      }
      return std::shared_ptr<transport::Stream>(transport::AdoptSocket(conn));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
    // Only our own socket file: a new agent may have put its own there.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
  }

  ino_t ino_ = 0;

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::string> EndpointAddress(bool create) {
  auto dir = socketDir(create);
  if (!dir) return Fail(dir.error());
  return (*dir / "status.sock").string();
}

Result<std::unique_ptr<Listener>> listenLocal(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return Fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", path, errno));
  // A file left by an agent that crashed: the one-agent lock, held by our
  // caller, says nobody listens there any more. Only a socket is removed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // The folder is closed to others, so the socket is never reachable by
  // them before its own mode is set (the umask, process-wide, stays).
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int err = bound != 0 ? bind_errno : errno;
    ::close(fd);
    return Fail(sysError(bound != 0 ? "bind" : "listen", path, err));
  }
  auto listener = std::make_unique<UnixListener>(fd, path);
  if (::lstat(path.c_str(), &st) == 0) listener->ino_ = st.st_ino;
  return std::unique_ptr<Listener>(std::move(listener));
}

Result<std::shared_ptr<transport::Stream>> dialLocal(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return Fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", path, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return Fail(Error(kNoAgent));
    return Fail(sysError("connect", path, err));
  }
  // Whoever listens must be this user's agent.
  if (!peerAllowed(peerUid(fd), static_cast<long>(::geteuid()))) {
    ::close(fd);
    return Fail(Errorf("status socket {}: another user's program listens there", path));
  }
  return std::shared_ptr<transport::Stream>(transport::AdoptSocket(fd));
}

}  // namespace vonra::monitor
