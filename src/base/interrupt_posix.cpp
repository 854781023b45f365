#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iterator>

#include "base/interrupt.h"

namespace vonra {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, which may run on any thread at any moment: a
// lock-free atomic store is all it does, and that is async-signal-safe.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The handling each signal had before the catcher, put back after it.
struct sigaction previous[std::size(kSignals)];
bool replaced[std::size(kSignals)];

extern "C" void recordSignal(int sig) {
  caught.store(sig, std::memory_order_relaxed);
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
  caught.store(0);
  struct sigaction action {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  // Blocking calls elsewhere go on as if nothing happened; the work polls.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    replaced[i] = false;
    if (::sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
    // Ignored on purpose by whoever started us (nohup): stays so.
    if (previous[i].sa_handler == SIG_IGN) continue;
    replaced[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

InterruptCatcher::~InterruptCatcher() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (replaced[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
  }
}

bool InterruptCaught() {
  return caught.load(std::memory_order_relaxed) != 0;
}

void EndIfInterrupted() {
  const int sig = caught.load(std::memory_order_relaxed);
  if (sig == 0) return;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace vonra
