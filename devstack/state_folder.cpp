#include "state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace vonra::devstack {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAdvice = "use a folder of your own with mode 0700, e.g. ~/.vonra-devstack";

std::error_code errnoCode(int err) {
  return {err, std::generic_category()};
}

}  // namespace

Result<void> CheckStateFolder(const fs::path& dir) {
  const std::string name = dir.string();
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) {
    return Fail(PathError("state folder", dir, errnoCode(errno)));
  }
  // A link is followed (a state folder kept elsewhere is fine), but only one
  // that nobody else can retarget: the folder it names is judged below.
  if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid() && link.st_uid != 0) {
    return Fail(
        Errorf("state folder {} is a symbolic link of another user (uid {}), who can "
               "point it elsewhere at any time \u2014 {}",
               name, link.st_uid, kAdvice));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(PathError("state folder", dir, errnoCode(errno)));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("state folder {} is not a folder \u2014 {}", name, kAdvice));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(Errorf("state folder {} belongs to another user (uid {}) \u2014 {}", name,
                       st.st_uid, kAdvice));
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(
        Errorf("state folder {} is open to other users (mode {:04o}) \u2014 use a folder "
               "of your own with mode 0700, e.g. chmod 700 {}",
               name, st.st_mode & 07777, name));
  }
  return Ok();
}

Result<void> MakeStateFolder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (auto made = MakeDirs(dir, fs::perms::owner_all); !made) {
      return Fail(Wrap("state folder", made.error()));
    }
  }
  return CheckStateFolder(dir);
}

}  // namespace vonra::devstack
