#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"

namespace vonra::platform {

struct InstanceLock::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor drops the flock
  }
};

void InstanceLock::HandleClose::operator()(Handle* handle) const {
  delete handle;
}

namespace {

bool ownRuntimeDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// The user's runtime folder is per user, owner-only and cleared at logout,
// which is the life of a session; without one, the agent's own folder. The
// variable is only a claim: a folder another user owns or may write to
// would let that user hold the lock first, and the agent would then say it
// is already running. XDG asks the folder to be the user's own, mode 0700.
Result<std::filesystem::path> lockDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute() &&
      ::stat(runtime, &st) == 0 && ownRuntimeDir(st)) {
    return std::filesystem::path(runtime);
  }
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto dir = *home / ".vonra";
  if (auto r = MakeDirs(dir, std::filesystem::perms::owner_all); !r) return Fail(r.error());
  return dir;
}

}  // namespace

Result<InstanceLock> Acquire() {
  auto dir = lockDir();
  if (!dir) return Fail(Wrap("agent lock", dir.error()));
  const auto path = *dir / "vonraio-agent.lock";
  InstanceLock::HandlePtr handle(new InstanceLock::Handle);
  handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handle->fd < 0) {
    return Fail(Wrap("agent lock", PathError("open", path, {errno, std::generic_category()})));
  }
  if (::flock(handle->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(Error(kAlreadyRunning));
    return Fail(Wrap("agent lock", PathError("flock", path, {errno, std::generic_category()})));
  }
  return InstanceLock(std::move(handle));
}

}  // namespace vonra::platform
