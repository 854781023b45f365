#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/task.h"

namespace vonra {
namespace detail {

enum class EndReason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };

// Requests the child's stop when the parent's token is requested.
struct Propagate {
  ContextState* child;
  const ContextState* parent;
  void operator()() const;
};

struct ContextState {
  std::stop_source source{std::nostopstate};
  std::atomic<EndReason> reason{EndReason::kLive};
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<const ContextState> parent;  // keeps the chain alive for Propagate
  std::optional<std::stop_callback<Propagate>> link;
  std::uint64_t timer_id = 0;  // non-zero while a deadline is registered

  ~ContextState();

  // The first reason wins; later calls do nothing.
  void end(EndReason why) {
    EndReason expected = EndReason::kLive;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

void Propagate::operator()() const {
  child->end(parent->reason.load());
}

namespace {

// One process-wide thread ends contexts whose deadline passed, so that a
// deadline requests the stop token just as a cancel does. The timer holds
// weak references: a context dropped before its deadline costs nothing more.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: detached tasks may still use contexts while the
    // process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  std::uint64_t Add(Context::Clock::time_point at, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++next_id_;
    entries_.emplace(Key{at, id}, state);
    // A thread the system refuses now is asked for again at the next
    // deadline; until then deadlines pass unnoticed, cancels still work.
    if (!started_) started_ = StartTask([this] { loop(); }).has_value();
    cv_.notify_one();
    return id;
  }

  void Remove(Context::Clock::time_point at, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: Remove may erase the entry while this waits.
      const Context::Clock::time_point at = first->first.first;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::shared_ptr<ContextState> state = first->second.lock();
      entries_.erase(first);
      // Stop callbacks run user code (which may drop contexts and so call
      // Remove): run them without the lock.
      lock.unlock();
      if (state) state->end(EndReason::kDeadline);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace

ContextState::~ContextState() {
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

}  // namespace detail

using detail::ContextState;
using detail::EndReason;

Context Context::Background() {
  static const auto* root = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(*root);
}

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<ContextState>();
  state->source = std::stop_source();
  state->deadline = state_->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
  }
  if (state_->source.stop_possible()) {
    state->parent = state_;
    // Runs at once when the parent has already ended.
    state->link.emplace(state_->source.get_token(), detail::Propagate{state.get(), state_.get()});
  }
  if (state->deadline && state->reason.load() == EndReason::kLive) {
    if (Clock::now() >= *state->deadline) {
      state->end(EndReason::kDeadline);
    } else {
      state->timer_id = detail::DeadlineTimer::Get().Add(*state->deadline, state);
    }
  }
  return Context(std::move(state));
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  Context ctx = child(std::nullopt);
  CancelFunc cancel(ctx.state_);
  return {std::move(ctx), std::move(cancel)};
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

std::optional<Error> Context::Err() const {
  switch (state_->reason.load()) {
    case EndReason::kLive:
      return std::nullopt;
    case EndReason::kCanceled:
      return Error(kCanceled);
    case EndReason::kDeadline:
      return Error(kDeadlineExceeded);
  }
  return std::nullopt;
}

bool Context::Done() const {
  return state_->reason.load() != EndReason::kLive;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

std::stop_token Context::Token() const {
  return state_->source.get_token();
}

Result<void> Context::Sleep(Clock::duration duration) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + duration;
  cv.wait_until(lock, Token(), until, [] { return false; });
  if (auto err = Err()) return Fail(*err);
  return Ok();
}

void CancelFunc::operator()() const {
  if (state_) state_->end(EndReason::kCanceled);
}

}  // namespace vonra
