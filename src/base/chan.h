// A bounded, closable queue used where a Go program would use a buffered
// channel: the error queue of a connection (capacity 2, the first error
// wins and the second finds room), the completion tokens of a bridge.
//
// Send blocks while the queue is full; TrySend never blocks. Recv blocks
// while it is empty and, once the queue is closed, drains what is left and
// then reports the end. Safe from any number of threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace vonra {

// Recv on a closed and drained queue, or Send on a closed one.
inline const ErrorKind kChanClosed{"channel closed"};

template <typename T>
class Chan {
 public:
  // A queue with room for `capacity` values (at least one).
  explicit Chan(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Puts `value` in, waiting while the queue is full. False once closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    return push(lock, std::move(value));
  }

  // As Send, but gives up when `ctx` ends first (with its error).
  [[nodiscard]] Result<void> Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(cv_, lock, [this] { return closed_ || items_.size() < capacity_; })) {
      return Fail(ctx.Err().value_or(Error(kCanceled)));
    }
    if (!push(lock, std::move(value))) return Fail(kChanClosed);
    return Ok();
  }

  // Puts `value` in only if there is room now. False when full or closed.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_) return false;
    return push(lock, std::move(value));
  }

  // The next value, waiting for one; nothing once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  // As Recv, but gives up when `ctx` ends first (with its error); a closed
  // and drained queue gives kChanClosed.
  [[nodiscard]] Result<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(cv_, lock, [this] { return closed_ || !items_.empty(); })) {
      return Fail(ctx.Err().value_or(Error(kCanceled)));
    }
    std::optional<T> value = pop(lock);
    if (!value) return Fail(kChanClosed);
    return std::move(*value);
  }

  // The next value if one is waiting.
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return pop(lock);
  }

  // Refuses further sends and wakes every waiter. Values already queued stay
  // receivable. Closing twice is harmless.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool push(std::unique_lock<std::mutex>& lock, T value) {
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vonra
