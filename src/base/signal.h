// A one-shot event: fired once, waited on by any number of threads (the
// Done() of a connection). Later Fire() calls are no-ops.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace vonra {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true only for the call that fired it.
  bool Fire() {
    // Notified under the lock: a waiter that returns may destroy the signal
    // at once, so nothing here may touch it after the lock is let go.
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // Blocks until the signal fires.
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }

  // Blocks until the signal fires (true) or the context ends (false).
  bool Wait(const Context& ctx) const {
    std::unique_lock lock(mu_);
    return ctx.WaitFor(cv_, lock, [this] { return fired_; });
  }

  // Blocks until the signal fires (true) or `timeout` passes (false).
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace vonra
