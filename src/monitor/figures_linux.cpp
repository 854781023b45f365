#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "monitor/figures.h"

namespace vonra::monitor {
namespace {

// A "Name:  value" line of /proc/self/status, the value's leading number.
std::int64_t statusField(const std::string& text, std::string_view name) {
  const auto at = text.find(std::string(name) + ":");
  if (at == std::string::npos) return -1;
  std::size_t i = at + name.size() + 1;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  std::int64_t n = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    any = true;
  }
  return any ? n : -1;
}

std::int64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  std::int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the folder's own descriptor
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  figures.pid = ::getpid();
  std::ifstream in("/proc/self/status");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const auto kib = statusField(text, "VmRSS"); kib >= 0) figures.rss_bytes = kib * 1024;
  figures.threads = statusField(text, "Threads");
  figures.descriptors = openDescriptors();
  figures.uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - ProcessStart());
  return figures;
}

}  // namespace vonra::monitor
