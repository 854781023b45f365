// Output for people and for the log, written whole: each call becomes one
// write to its file descriptor under one process-wide lock, so lines from
// different tasks never interleave, whether they reach a console, a pipe or
// the agent's log file.
#pragma once

#include <fmt/format.h>

#include <istream>
#include <string_view>
#include <utility>

namespace vonra {

// Writes `text` to `fd` under the output lock, in one write call unless the
// system accepts only part of it (then the rest follows before the lock is
// released). Errors are ignored: there is nowhere left to report them.
// Text is UTF-8 and goes out as those bytes, except to a Windows console,
// which is written UTF-16 so that it shows every character whatever its code
// page (a character cut between two calls is written whole with the second).
void WriteWhole(int fd, std::string_view text);

// Takes over writing to descriptors 1 and 2 once the agent's log file has
// replaced them: WriteWhole hands it each text meant for either, under the
// output lock, so between two whole writes it may move the file aside or
// copy the text elsewhere. Written through WriteAll.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual void Write(std::string_view text) = 0;
};

// Installs `file` (not owned; it must outlive every later write, so it is
// never destroyed), or with nullptr the plain write again.
void SetOutputFile(OutputFile* file);

// Writes all of `text` to `fd`, going on after partial and interrupted
// writes; errors are ignored. For OutputFile implementations, which run
// under the output lock: anyone else calls WriteWhole.
void WriteAll(int fd, std::string_view text);

// Standard output and standard error by default (1 and 2). Tests and the
// agent may point them elsewhere; the descriptors are not owned.
void SetConsoleFds(int out_fd, int err_fd);

// Whether standard error (as SetConsoleFds has it) is a terminal: where a
// live progress line may be drawn without disturbing scripted output.
bool ErrIsTerminal();

// Whether standard output shows characters beyond ASCII (check marks) as
// such; where it does not, a program writes an ASCII form instead.
bool OutShowsUnicode();

// Standard input for reading what the user answers: std::cin, or for a
// Windows console a stream that reads it as UTF-16 and gives UTF-8.
std::istream& StandardInput();

// `line` and a line break, to standard output / standard error.
void Outln(std::string_view line);
void Errln(std::string_view line);

// Formatted text, exactly as formatted (no line break added).
template <typename... Args>
void Outf(fmt::format_string<Args...> format, Args&&... args);
template <typename... Args>
void Errf(fmt::format_string<Args...> format, Args&&... args);

namespace detail {
int ConsoleOutFd();
int ConsoleErrFd();
}  // namespace detail

template <typename... Args>
void Outf(fmt::format_string<Args...> format, Args&&... args) {
  WriteWhole(detail::ConsoleOutFd(), fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Errf(fmt::format_string<Args...> format, Args&&... args) {
  WriteWhole(detail::ConsoleErrFd(), fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vonra
