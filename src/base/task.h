// Starting a detached task. The system may refuse a new thread (a limit on
// threads per process or per user, or no memory for its stack); std::thread
// reports that by throwing, which on a detached task's path would end the
// whole program. StartTask returns it as an error instead, so that only the
// work that needed the thread fails.
//
//   if (auto r = StartTask([stream] { serve(stream); }); !r) {
//     Logf("[agent] inbound stream: {}", r.error().Message());
//     stream->Reset();
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"

namespace vonra {

// The system refused a thread.
inline const ErrorKind kNoThread{"cannot start a task"};

// Runs `fn` on a new detached thread. Fails with kNoThread ("cannot start a
// task: Resource temporarily unavailable") when the system refuses one; `fn`
// is then destroyed without having run.
[[nodiscard]] Result<void> StartTask(std::function<void()> fn);

// Detached tasks that are reused: for work that comes often and ends soon
// (the agent's inbound streams), so that each piece does not pay for
// starting a thread. A task that has finished its work waits up to
// `idle_for` for the next piece before it ends; at most `max_idle` wait at
// once. Work that finds none waiting gets a new thread, and a thread the
// system refuses is an error for that work, as with StartTask. Work never
// waits for other work: each piece runs at once on a task of its own.
//
// The pool may be destroyed while its tasks still run; they end when their
// work does.
class TaskPool {
 public:
  TaskPool(std::size_t max_idle, std::chrono::milliseconds idle_for);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  [[nodiscard]] Result<void> Run(std::function<void()> fn);

  // Tasks waiting for work now.
  std::size_t Idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vonra
