#include <algorithm>

#include "support/net_lab.h"

namespace vonra::support {

bool LabLink::chance(double share) {
  if (share <= 0) return false;
  if (share >= 1) return true;
  // 53 random bits as a fraction in [0, 1): the same on every library.
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < share;
}

LabClock::duration LabLink::jitter() {
  const auto span = impairment_.jitter.count();
  if (span <= 0) return {};
  return std::chrono::microseconds(
      static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(span + 1)));
}

LabClock::time_point LabLink::serialize(LabClock::time_point now, std::size_t size) {
  if (impairment_.rate == 0) return now;
  const LabClock::time_point start = std::max(now, link_free_);
  link_free_ =
      start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                  static_cast<double>(size) * 1e9 / static_cast<double>(impairment_.rate)));
  return link_free_;
}

std::size_t LabLink::Backlog(LabClock::time_point now) const {
  if (impairment_.rate == 0 || link_free_ <= now) return 0;
  const double seconds = std::chrono::duration<double>(link_free_ - now).count();
  return static_cast<std::size_t>(seconds * static_cast<double>(impairment_.rate));
}

void LabLink::Datagram(LabClock::time_point now, std::size_t size,
                       std::vector<LabClock::time_point>& out) {
  if (chance(impairment_.loss)) return;
  if (impairment_.rate != 0 && Backlog(now) + size > impairment_.queue) return;  // tail drop
  const int copies = chance(impairment_.duplicate) ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    LabClock::time_point due = serialize(now, size) + impairment_.delay + jitter();
    if (chance(impairment_.reorder)) due += impairment_.reorder_gap;
    out.push_back(due);
  }
}

LabClock::time_point LabLink::Bytes(LabClock::time_point now, std::size_t size) {
  LabClock::time_point due = serialize(now, size) + impairment_.delay + jitter();
  last_due_ = std::max(last_due_, due);
  return last_due_;
}

}  // namespace vonra::support
