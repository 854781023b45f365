#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#include "agent/body_spool.h"
#include "base/file.h"
#include "platform/paths.h"

namespace vonra::agent {
namespace {

std::error_code lastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

class FileSpool final : public BodySpool {
 public:
  explicit FileSpool(HANDLE h) : h_(h) {}
  ~FileSpool() override { ::CloseHandle(h_); }  // FILE_FLAG_DELETE_ON_CLOSE removes it

  Result<void> Append(std::string_view data) override {
    while (!data.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(size_);
      at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      DWORD n = 0;
      if (!::WriteFile(h_, data.data(), want, &n, &at) || n == 0) {
        return Fail(Error("write spool: " + lastError().message()));
      }
      size_ += n;
      data.remove_prefix(n);
    }
    return Ok();
  }

  Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    if (!::ReadFile(h_, buffer, want, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
      return Fail(Error("read spool: " + lastError().message()));
    }
    return static_cast<std::size_t>(n);
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<BodySpool>> NewBodySpool() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    auto path = platform::TempDir() / ("vonra-body-" + std::to_string(rng()));
    // CREATE_NEW is the exclusive create; no sharing, and the file goes with
    // its handle.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<BodySpool>(new FileSpool(h));
    if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 10) {
      return Fail(PathError("create", path, lastError()));
    }
  }
}

}  // namespace vonra::agent
