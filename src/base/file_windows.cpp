/*
 * Windows versions of the file functions in file.h. Each opened HANDLE sits in the local Handle
 * wrapper, so every return path closes it, and system failures go through lastError into
 * PathError. Randomly named files and folders are made with CREATE_NEW or CreateDirectoryW and
 * retried only when the name is taken, 17 tries at most. Writes go in pieces of at most 1 GiB
 * because WriteFile takes a 32-bit length.
 */
#include <windows.h>

#include <random>
#include <utility>

#include "base/file.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

// Reads the thread's last system error; in the fail lambdas it is evaluated as an argument, before
// Close and DeleteFileW can overwrite it.
std::error_code lastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Closes on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  bool Close() {
    // An already closed handle counts as success, so an explicit Close followed by the destructor
    // or a fail lambda's Close closes nothing twice.
    bool ok = h_ == INVALID_HANDLE_VALUE || ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// Decimal digits of a 64-bit draw, at most 20 characters; one generator per thread, seeded once.
std::wstring randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_wstring(rng());
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  // Other processes may read, write or delete the file while it is read.
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, lastError()));
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(PathError("read", path, lastError()));
    }
    if (n == 0) return data;
    data.append(buf, n);
  }
}

// The folder's inherited access rules apply; `mode` has no counterpart here.
Result<void> WriteFileAtomic(const fs::path& path, std::string_view bytes, fs::perms) {
  // A bare name such as "config.json" has no parent, so the temporary file goes to "." and the
  // final move stays in one folder.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / (L"." + path.filename().wstring() + L".tmp-" + randomSuffix());
    raw = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    // Only a taken name is retried; any other failure is reported at once under the caller's path.
    if (raw == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt >= 16)) {
      return Fail(PathError("open", path, lastError()));
    }
  }
  Handle h(raw);
  auto fail = [&](std::string_view op, std::error_code ec) -> Result<void> {
    h.Close();
    ::DeleteFileW(tmp.c_str());
    return Fail(PathError(op, path, ec));
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // Example: 3 GiB take three calls of 1073741824 bytes; a shorter write advances by n only.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h.get(), p, chunk, &n, nullptr)) return fail("write", lastError());
    p += n;
    left -= n;
  }
  // The new content reaches the disk before it takes the old file's place.
  if (!::FlushFileBuffers(h.get())) return fail("sync", lastError());
  // Close has already forgotten the handle, so the fail lambda only deletes the temporary file.
  if (!h.Close()) return fail("close", lastError());
  // REPLACE_EXISTING lets the move take the old name; WRITE_THROUGH returns only once the move
  // itself is flushed.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", lastError());
  }
  return Ok();
}

// The folder's inherited access rules apply; a file that exists is left as
// it is.
Result<void> EnsureOwnerOnlyFile(const fs::path& path) {
  // With the reparse point flag a link already at `path` counts as an existing file; the handle
  // closes on return, leaving a new file empty.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() != INVALID_HANDLE_VALUE) return Ok();
  if (::GetLastError() == ERROR_FILE_EXISTS) return Ok();
  return Fail(PathError("create", path, lastError()));
}

// The folder's inherited access rules apply; `mode` has no counterpart here.
Result<fs::path> WriteNewFile(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                              std::string_view bytes, fs::perms) {
  fs::path path;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
    path = dir / (fs::path(std::string(prefix)).wstring() + randomSuffix() +
                  fs::path(std::string(suffix)).wstring());
    raw = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (raw == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt >= 16)) {
      return Fail(PathError("open", path, lastError()));
    }
  }
  Handle h(raw);
  auto fail = [&](std::string_view op, std::error_code ec) -> Result<fs::path> {
    h.Close();
    ::DeleteFileW(path.c_str());
    return Fail(PathError(op, path, ec));
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h.get(), p, chunk, &n, nullptr)) return fail("write", lastError());
    p += n;
    left -= n;
  }
  // No flush here, unlike WriteFileAtomic; a failed close deletes the file.
  if (!h.Close()) return fail("close", lastError());
  return path;
}

Result<NewFile> NewFile::Create(const fs::path& path, fs::perms) {
  // CREATE_NEW never takes an existing name; with the reparse point flag a
  // link there counts as the existing file it is, never as its target.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, lastError()));
  // The HANDLE is kept as an integer; Write and closeHandle cast it back.
  return NewFile(path, reinterpret_cast<std::intptr_t>(h));
}

Result<void> NewFile::Write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) {
      return Fail(PathError("write", path_, lastError()));
    }
    p += n;
    left -= n;
  }
  return Ok();
}

Result<void> NewFile::Close() {
  if (handle_ == kNoHandle) return Ok();
  // closeHandle has already set handle_ to kNoHandle, so a second Close returns Ok and the
  // destructor closes nothing.
  if (!closeHandle()) return Fail(PathError("write", path_, lastError()));
  return Ok();
}

bool NewFile::closeHandle() {
  if (handle_ == kNoHandle) return true;
  // The field is cleared before CloseHandle, so the handle is forgotten even when closing fails.
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle));
  return ::CloseHandle(h) != 0;
}

// The folder takes the access rules of the temporary folder, the user's
// own (%LOCALAPPDATA%\Temp).
Result<fs::path> MakeTempDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  if (ec) return Fail(PathError("mkdir", fs::path(std::string(prefix)), ec));
  // An existing name is retried with a new random part, up to 17 tries in all.
  for (int attempt = 0;; ++attempt) {
    const fs::path dir = parent / (fs::path(std::string(prefix)).wstring() + randomSuffix());
    // Never a folder somebody made in advance.
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt >= 16) {
      return Fail(PathError("mkdir", dir, lastError()));
    }
  }
}

}  // namespace vonra
