#include "base/console.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/os.h"

namespace vonra {
namespace {

std::mutex& outputMutex() {
  // Never destroyed: detached tasks may still write while the process exits.
  static auto* mu = new std::mutex();
  return *mu;
}

std::atomic<int> out_fd{1};
std::atomic<int> err_fd{2};

void writeLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  WriteWhole(fd, text);
}

}  // namespace

void WriteWhole(int fd, std::string_view text) {
  std::lock_guard lock(outputMutex());
  while (!text.empty()) {
    long n = os::WriteSome(fd, text.data(), text.size());
    if (n < 0) {
      if (os::Interrupted()) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SetConsoleFds(int out, int err) {
  out_fd.store(out);
  err_fd.store(err);
}

bool ErrIsTerminal() {
  return os::IsTerminal(err_fd.load());
}

void Outln(std::string_view line) {
  writeLine(out_fd.load(), line);
}
void Errln(std::string_view line) {
  writeLine(err_fd.load(), line);
}

namespace detail {
int ConsoleOutFd() {
  return out_fd.load();
}
int ConsoleErrFd() {
  return err_fd.load();
}
}  // namespace detail

}  // namespace vonra
