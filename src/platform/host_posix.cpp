#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host.h"

namespace vonra::platform {

Result<std::string> HostName() {
  // HOST_NAME_MAX is 64 on Linux; leave room for systems that allow more.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(Errorf("hostname: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

Result<std::string> AccountName() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
    return std::string(found->pw_name);
  }
  // Containers often run under a user id the user database does not know.
  const char* user = std::getenv("USER");
  if (user != nullptr && *user != '\0') return std::string(user);
  return Fail(Errorf("user: unknown userid {}", ::geteuid()));
}

}  // namespace vonra::platform
