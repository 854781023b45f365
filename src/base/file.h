// Whole-file reading and replacing, and owner-only folders, with errors
// worded the way the rest of the system words them ("open <path>: no such
// file or directory").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace vonra {

// The path that UTF-8 text names (command-line options, environment values).
// Needed on Windows, where a path made from a plain string reads it in the
// ANSI code page; path::string() gives UTF-8 back on every platform.
std::filesystem::path PathFromUTF8(std::string_view text);

// "<op> <path>: <reason>", the reason in lower case as the system states it.
Error PathError(std::string_view op, const std::filesystem::path& path, std::error_code ec);

// The whole content of a file.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` so that it holds either its old
// content or the new one, never a part: the bytes go to a new file in the
// same folder, reach the disk, and the new file is renamed over the old one.
// A failed write (disk full) leaves the old file as it was and no temporary
// file behind. The file gets exactly the permission bits `mode` whatever the
// umask (on Windows it takes the folder's access rules).
[[nodiscard]] Result<void> WriteFileAtomic(const std::filesystem::path& path,
                                           std::string_view bytes, std::filesystem::perms mode);

// Makes `path` a file that only its owner may read and write, for files that
// another program writes into our owner-only folders (ssh's known hosts): a
// missing file is created empty with mode 0600 whatever the umask, never
// through a symbolic link and never over a file made meanwhile; an existing
// regular file keeps its content and loses any group and other permission
// bits. A symbolic link at `path` is left as it is and not followed. (On
// Windows a missing file is created and takes the folder's access rules.)
[[nodiscard]] Result<void> EnsureOwnerOnlyFile(const std::filesystem::path& path);

// Writes `bytes` to a new file in `dir` named `prefix`, a random part and
// `suffix` ("vonra-task-8412…97.xml"), created exclusively (never an existing
// file, never through a symbolic link) with the permission bits `mode`
// (POSIX). Returns its path; the caller removes it.
[[nodiscard]] Result<std::filesystem::path> WriteNewFile(const std::filesystem::path& dir,
                                                         std::string_view prefix,
                                                         std::string_view suffix,
                                                         std::string_view bytes,
                                                         std::filesystem::perms mode);

// Creates a new folder in the system's temporary folder (TMPDIR, TEMP …)
// named `prefix` followed by a random part ("vonra-update-3f9c…"), readable
// only by its owner, and returns its path. Never an existing folder. The
// caller removes it.
[[nodiscard]] Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

// Creates `dir` and any missing parents. Each folder it creates gets exactly
// `mode` whatever the umask; existing folders are left as they are. A path
// that exists but is not a folder fails with "mkdir <path>: not a directory".
[[nodiscard]] Result<void> MakeDirs(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace vonra
