#include <windows.h>

#include <atomic>

#include "base/interrupt.h"
#include "base/os.h"

namespace vonra {
namespace {

// What an interrupted console program ends with (STATUS_CONTROL_C_EXIT).
constexpr DWORD kInterruptedStatus = 0xC000013A;
// The system ends the process this long after a close, logoff or shutdown
// notice; the handler gives the work a little less to clean up.
constexpr DWORD kCloseWait = 4500;

std::atomic<bool> caught{false};

// Set once no catcher lives: a handler waiting for the clean-up may return.
HANDLE releasedEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Runs on a thread the system starts for it.
BOOL WINAPI recordRequest(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      caught.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns, whatever it answers: the work
      // gets its time to clean up first.
      caught.store(true);
      if (HANDLE released = releasedEvent(); released != nullptr) {
        ::WaitForSingleObject(released, kCloseWait);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
  caught.store(false);
  if (HANDLE released = releasedEvent(); released != nullptr) ::ResetEvent(released);
  ::SetConsoleCtrlHandler(recordRequest, TRUE);
}

InterruptCatcher::~InterruptCatcher() {
  ::SetConsoleCtrlHandler(recordRequest, FALSE);
  if (HANDLE released = releasedEvent(); released != nullptr) ::SetEvent(released);
}

bool InterruptCaught() {
  return caught.load();
}

void EndIfInterrupted() {
  if (caught.load()) os::QuickExit(static_cast<int>(kInterruptedStatus));
}

}  // namespace vonra
