// Running a piece of a test where the system refuses new threads: in a child
// process whose address space is limited to what it already uses, so that
// no new thread stack fits (a limit on threads per user would not bind a
// test that runs as root). Sanitizer runtimes reserve address space of their
// own and cannot run under such a limit: the caller skips there.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace vonra::support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCanLimitThreads = false;
#else
inline constexpr bool kCanLimitThreads = true;
#endif

// Runs `body` in a forked child where no thread can start, and returns the
// child's exit status (what `body` returned), or -1 when it did not exit.
// The child must not use the test framework's assertions: it reports by its
// return value.
inline int RunWhereNoThreadStarts(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ifstream status("/proc/self/status");
    long vm_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
    }
    // A few MiB of room for the heap, less than one thread stack (8 MiB).
    const rlim_t limit = static_cast<rlim_t>(vm_kib + 4096) * 1024;
    rlimit rl{limit, limit};
    if (vm_kib == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(125);
    // The C library keeps the stacks of threads that have ended and gives
    // them to new threads without asking the system: threads that never end
    // take them all first, so that the body meets the limit.
    for (int i = 0; i < 1024; ++i) {
      pthread_t parked;
      auto park = [](void*) -> void* {
        for (;;)
          ::pause();
      };
      if (::pthread_create(&parked, nullptr, park, nullptr) != 0) break;
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vonra::support
