// One agent per user session, whichever program runs it: a lock that the
// system itself releases when the process ends, however it ends, so a
// crashed agent never blocks the next one.
#pragma once

#include <memory>

#include "base/result.h"

namespace vonra::platform {

// Another agent holds the lock.
inline const ErrorKind kAlreadyRunning{"another vonra agent is already running"};

// Held while the object lives (or until Release).
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;

  void Release();

  struct Handle;  // the platform's handle
  // Closes a Handle (so the system lets go of the lock) and frees it;
  // defined beside Handle, in the platform's file.
  struct HandleClose {
    void operator()(Handle* handle) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleClose>;

 private:
  explicit InstanceLock(HandlePtr handle);
  friend Result<InstanceLock> Acquire();
  HandlePtr handle_;
};

// Takes the per-session agent lock without waiting: kAlreadyRunning when
// another agent has it, "agent lock: …" when it cannot be made.
// Windows: the named mutex "Local\vonraio-agent" (one per logon session).
// Elsewhere: flock on "vonraio-agent.lock" in the user's runtime folder
// ($XDG_RUNTIME_DIR, else ~/.vonra), never inherited by child processes.
[[nodiscard]] Result<InstanceLock> Acquire();

}  // namespace vonra::platform
