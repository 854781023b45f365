#include "base/task.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vonra {

Result<void> StartTask(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Fail(Error(kNoThread, fmt::format("{}: {}", kNoThread.Text(), e.code().message())));
  }
  return Ok();
}

struct TaskPool::State {
  State(std::size_t idle_max, std::chrono::milliseconds idle_time)
      : max_idle(idle_max), idle_for(idle_time) {}

  // Runs what is handed over until nothing comes for idle_for, or enough
  // others wait already.
  void serve(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (closed || idle >= max_idle) return;
      ++idle;
      cv.wait_for(lock, idle_for, [&] { return closed || !work.empty(); });
      --idle;
      if (work.empty()) return;
      std::function<void()> next = std::move(work.front());
      work.pop_front();
      lock.unlock();
      next();
      next = nullptr;  // what the work held goes before the task waits again
      lock.lock();
    }
  }

  const std::size_t max_idle;
  const std::chrono::milliseconds idle_for;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;  // handed to waiting tasks, not yet taken
  std::size_t idle = 0;
  bool closed = false;
};

TaskPool::TaskPool(std::size_t max_idle, std::chrono::milliseconds idle_for)
    : state_(std::make_shared<State>(max_idle, idle_for)) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

Result<void> TaskPool::Run(std::function<void()> fn) {
  {
    std::unique_lock lock(state_->mu);
    // A waiting task takes it, unless the waiting ones are all spoken for.
    if (state_->work.size() < state_->idle) {
      state_->work.push_back(std::move(fn));
      lock.unlock();  // the task woken must not find the lock still held
      state_->cv.notify_one();
      return Ok();
    }
  }
  return StartTask([state = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::unique_lock lock(state->mu);
    state->serve(lock);
  });
}

std::size_t TaskPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace vonra
