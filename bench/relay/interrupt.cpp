#include "interrupt.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace vonra::bench {
namespace {

std::mutex mu;
std::set<std::filesystem::path>& folders() {
  static std::set<std::filesystem::path> set;
  return set;
}

}  // namespace

void HandleInterrupts() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&signals, s);
  // Blocked here, so in every thread started later; one thread waits for
  // them. Children get a clear mask back before they start.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    siginfo_t info{};
    const int got = sigwaitinfo(&signals, &info);
    std::lock_guard lock(mu);
    for (const auto& dir : folders()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    fmt::print(stderr, "bench_relay: interrupted ({} from process {})\n", strsignal(got),
               info.si_pid);
    ::_exit(128 + got);
  }).detach();
}

void RemoveOnInterrupt(const std::filesystem::path& dir) {
  std::lock_guard lock(mu);
  folders().insert(dir);
}

void ForgetOnInterrupt(const std::filesystem::path& dir) {
  std::lock_guard lock(mu);
  folders().erase(dir);
}

}  // namespace vonra::bench
