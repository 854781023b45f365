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

#include <functional>

#include "base/result.h"

namespace vonra {

// The system refused a thread.
inline const ErrorKind kNoThread{"cannot start a task"};

// Runs `fn` on a new detached thread. Fails with kNoThread ("cannot start a
// task: Resource temporarily unavailable") when the system refuses one; `fn`
// is then destroyed without having run.
[[nodiscard]] Result<void> StartTask(std::function<void()> fn);

}  // namespace vonra
