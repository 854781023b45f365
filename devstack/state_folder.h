// The state folder's own safety: it holds the CA's key and the key of the
// relay's controls, so it must be this user's alone. Every command that takes
// --state goes through here before it reads or writes anything in it.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vonra::devstack {

// Checks an existing state folder: it (or, for a symbolic link, what the
// link points to) must be a folder owned by the user this process runs as,
// with no permission bits for group or others; a link itself must belong to
// this user or to root, since its owner can point it elsewhere at any time.
// The error names the folder and says what to do.
[[nodiscard]] Result<void> CheckStateFolder(const std::filesystem::path& dir);

// Creates the state folder, and any missing parents, with mode 0700 when it
// is missing, then checks it as CheckStateFolder does (also when another
// process made it meanwhile).
[[nodiscard]] Result<void> MakeStateFolder(const std::filesystem::path& dir);

}  // namespace vonra::devstack
