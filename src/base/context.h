// Cancellation and deadlines for blocking code, in the manner of Go's
// context: a Context is a stop token plus an optional deadline, cheap to copy
// and safe to share between threads. A child context ends when its parent
// ends, when its own deadline passes, or when its cancel function is called;
// ending a child never touches the parent.
//
//   auto [ctx, cancel] = Context::Background().WithCancel();
//   auto dial_ctx = ctx.WithTimeout(3s);
//   if (auto err = dial_ctx.Err()) return Fail(*err);
//
// Blocking code waits with WaitFor (a condition variable and a predicate) or
// registers a std::stop_callback on Token(); the token is also requested when
// the deadline passes, so a callback sees both ways of ending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace vonra {

// The error of a context that was cancelled.
inline const ErrorKind kCanceled{"context canceled"};
// The error of a context whose deadline passed.
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

class CancelFunc;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child context and the function that cancels it (and its own children).
  [[nodiscard]] std::pair<Context, CancelFunc> WithCancel() const;
  // A child that ends `timeout` from now, or earlier with its parent.
  [[nodiscard]] Context WithTimeout(Clock::duration timeout) const;

  // Why the context ended (kCanceled or kDeadlineExceeded), or nothing while
  // it is live.
  std::optional<Error> Err() const;
  bool Done() const;
  // The effective deadline: the earliest of this context's and its parents'.
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context ends, whether by cancellation or deadline.
  std::stop_token Token() const;

  // Waits on `cv` (with `lock` held, as condition_variable_any::wait does)
  // until `pred` holds or the context ends. Returns pred().
  template <typename Lock, typename Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }

  // Sleeps for `duration` unless the context ends first; then returns its error.
  [[nodiscard]] Result<void> Sleep(Clock::duration duration) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  Context child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<detail::ContextState> state_;
  friend class CancelFunc;
};

// Cancels the context it came with. Calling it more than once, or after the
// context ended otherwise, does nothing. Cheap to copy.
class CancelFunc {
 public:
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
  friend class Context;
};

}  // namespace vonra
