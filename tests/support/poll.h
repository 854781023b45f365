// Waiting in tests: polling a condition with a deadline, never a bare sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vonra::support {

// Polls `done` every `every` until it holds (true) or `limit` passes
// (false, after one last look). The limit only bounds how long a failing
// test takes to say so: it is generous, as a busy machine may take seconds
// for what an idle one does at once. A look that costs a program run asks
// for a longer `every`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace vonra::support
