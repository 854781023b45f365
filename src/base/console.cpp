#include "base/console.h"

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "base/os.h"
#include "base/utf16.h"

namespace vonra {
namespace {

std::mutex& outputMutex() {
  // Never destroyed: detached tasks may still write while the process exits.
  static auto* mu = new std::mutex();
  return *mu;
}

OutputFile* output_file = nullptr;  // guarded by the output lock

std::atomic<int> out_fd{1};
std::atomic<int> err_fd{2};

void writeLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  WriteWhole(fd, text);
}

// A console that takes UTF-16 (Windows) gets the text as UTF-16, whatever
// its code page: written as bytes, every character past ASCII would show in
// the console's OEM code page ("✓" as three wrong ones). A character split
// between two writes waits for its rest. Called under the output lock.
void writeConsole(int fd, std::string_view text) {
  // Never destroyed, like the lock; one per descriptor written to.
  static auto* pending = new std::map<int, UTF16FromUTF8Pieces>();
  (void)os::WriteConsoleText(fd, (*pending)[fd].Convert(text));
}

}  // namespace

void WriteWhole(int fd, std::string_view text) {
  std::lock_guard lock(outputMutex());
  if (fd == 1 || fd == 2) {
    if (OutputFile* file = output_file) {
      file->Write(text);
      return;
    }
  }
  if (os::IsConsole(fd)) {
    writeConsole(fd, text);
    return;
  }
  WriteAll(fd, text);
}

void SetOutputFile(OutputFile* file) {
  std::lock_guard lock(outputMutex());
  output_file = file;
}

void WriteAll(int fd, std::string_view text) {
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

bool OutShowsUnicode() {
  return os::ShowsUnicode(out_fd.load());
}

std::istream& StandardInput() {
  if (!os::IsConsole(0)) return std::cin;
  // Never destroyed: read at most by the one command that asks.
  static auto* console = new std::istream(new UTF8FromUTF16Buf(
      []() -> std::optional<std::u16string> { return os::ReadConsoleText(0); }));
  return *console;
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
