// The process' own figures as the system sees them: resident memory,
// threads, open descriptors (handles on Windows) and how long it has run.
#pragma once

#include <chrono>
#include <cstdint>

namespace vonra::monitor {

struct ProcessFigures {
  std::int64_t pid = 0;
  std::int64_t rss_bytes = -1;  // -1: the system did not say
  std::int64_t threads = -1;
  std::int64_t descriptors = -1;  // open files and sockets; handles on Windows
  std::chrono::seconds uptime{0};
};

// Reads them now; what cannot be read stays -1.
ProcessFigures ReadProcessFigures();

// When this process started, as this library first saw it.
std::chrono::steady_clock::time_point ProcessStart();

}  // namespace vonra::monitor
