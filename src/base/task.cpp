#include "base/task.h"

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

}  // namespace vonra
