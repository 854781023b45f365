// Names the operating system gives this machine and its user: the host
// name sent at enrollment and registration, and the account that owns the
// logon task.
#pragma once

#include <string>

#include "base/result.h"

namespace vonra::platform {

// The computer's DNS host name.
[[nodiscard]] Result<std::string> HostName();

// The current user's account name: the login name on POSIX (from the user
// database, else USER), DOMAIN\user on Windows.
[[nodiscard]] Result<std::string> AccountName();

}  // namespace vonra::platform
