#include "agent/body_budget.h"

#include <fmt/format.h>

namespace vonra::agent {

bool BodyBudget::Take(std::uint64_t n) {
  std::uint64_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void BodyBudget::Give(std::uint64_t n) {
  used_.fetch_sub(n);
}

bool BodyRoom::Grow(std::uint64_t n) {
  if (budget_ != nullptr && !budget_->Take(n)) return false;
  held_ += n;
  return true;
}

void BodyRoom::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->Give(held_);
  held_ = 0;
}

std::string DescribeBytes(std::uint64_t n) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  constexpr std::uint64_t kGiB = 1ull << 30;
  if (n >= kGiB && n % kGiB == 0) return fmt::format("{} bytes ({} GiB)", n, n / kGiB);
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} bytes ({} MiB)", n, n / kMiB);
  return fmt::format("{} bytes", n);
}

}  // namespace vonra::agent
