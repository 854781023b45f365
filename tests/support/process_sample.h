// What a running process holds, read from /proc (Linux): its resident
// memory, its threads and its open descriptors. For soak runs that check
// that these stay flat while the process serves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vonra::support {

struct ProcessSample {
  std::uint64_t rss_kib = 0;
  int threads = 0;
  int fds = 0;
};

// nullopt when the process is gone.
inline std::optional<ProcessSample> SampleProcess(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  if (!status) return std::nullopt;
  ProcessSample out;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_kib = std::stoull(line.substr(6));
    if (line.starts_with("Threads:")) out.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++out.fds;
  if (ec) return std::nullopt;
  return out;
}

}  // namespace vonra::support
