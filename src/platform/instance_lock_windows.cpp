#include <windows.h>

#include <system_error>

#include "platform/instance_lock.h"

namespace vonra::platform {

struct InstanceLock::Handle {
  HANDLE mutex = nullptr;
  ~Handle() {
    if (mutex != nullptr) CloseHandle(mutex);
  }
};

void InstanceLock::HandleClose::operator()(Handle* handle) const {
  delete handle;
}

Result<InstanceLock> Acquire() {
  // Held by keeping the handle open; the mutex is never owned or waited on.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\vonraio-agent");
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    if (mutex != nullptr) CloseHandle(mutex);
    return Fail(Error(kAlreadyRunning));
  }
  if (mutex == nullptr) {
    return Fail(
        Wrap("agent lock",
             Error(std::error_code(static_cast<int>(err), std::system_category()).message())));
  }
  InstanceLock::HandlePtr handle(new InstanceLock::Handle);
  handle->mutex = mutex;
  return InstanceLock(std::move(handle));
}

}  // namespace vonra::platform
