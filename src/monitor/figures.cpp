#include "monitor/figures.h"

namespace vonra::monitor {
namespace {

// Made while the program starts, so the uptime counts from there.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() {
  return g_start;
}

}  // namespace vonra::monitor
