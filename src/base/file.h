// Whole-file reading and replacing, and owner-only folders, with errors
// worded the way the rest of the system words them ("open <path>: no such
// file or directory").
#pragma once

#include <cstdint>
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

// "<op> <path>: <reason>", the reason in lower case as the system states it;
// a path with a character that is not printable (or not UTF-8) in Go's %q
// form.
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

// A file this call created, open for writing; closed when destroyed. For
// files written into a folder that others could have reached: it is never
// an existing file and never opened through a symbolic link.
class NewFile {
 public:
  // Creates `path` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW; CREATE_NEW
  // on Windows, a reparse point counting as a file) with exactly the
  // permission bits `mode` whatever the umask (POSIX; on Windows it takes
  // the folder's access rules). A name already taken fails with "open
  // <path>: file exists".
  [[nodiscard]] static Result<NewFile> Create(const std::filesystem::path& path,
                                              std::filesystem::perms mode);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // All of `bytes`, or "write <path>: <reason>".
  [[nodiscard]] Result<void> Write(std::string_view bytes);
  // Closes the file; what the system could report only now is a write
  // error ("write <path>: …").
  [[nodiscard]] Result<void> Close();
  const std::filesystem::path& Path() const { return path_; }

 private:
  NewFile(std::filesystem::path path, std::intptr_t handle)
      : path_(std::move(path)), handle_(handle) {}
  // Closes handle_ (if open) and reports whether the system accepted it.
  bool closeHandle();

  std::filesystem::path path_;
  std::intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows; kNoHandle when closed
  static constexpr std::intptr_t kNoHandle = -1;
};

// Creates a new folder in the system's temporary folder (TMPDIR, TEMP …)
// named `prefix` followed by a random part ("vonra-update-3f9cQe"), and
// returns its path. Never an existing folder. On POSIX it is made with mode
// 0700 from the start (mkdtemp), so that no other user can put anything in
// it at any moment; on Windows it takes the temporary folder's access rules,
// which are the user's own. The caller removes it.
[[nodiscard]] Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

// Creates `dir` and any missing parents. Each folder it creates gets exactly
// `mode` whatever the umask; existing folders are left as they are. A path
// that exists but is not a folder fails with "mkdir <path>: not a directory".
[[nodiscard]] Result<void> MakeDirs(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace vonra
