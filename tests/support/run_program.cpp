/*
 * Starts a program with posix_spawn, its standard input, output and error each joined to its own
 * pipe. One poll loop then serves all three until both output pipes end: it reads whatever either
 * output offers and feeds the input in non-blocking pieces, so a child that fills one pipe while
 * another waits cannot stall the run. Past the time-out the child gets SIGKILL and the loop keeps
 * draining. Last, waitpid reaps the child, and its exit code or signal goes into the result.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace vonra::support {
namespace {

// A pipe whose ends close with it; both ends are close-on-exec, so only the
// descriptors the child gets through dup2 survive into it.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool ok() const { return read_end >= 0; }
  void closeRead() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void closeWrite() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// Inherited entries whose name is a key of options.env are dropped, then each key with a value is
// appended. So {"HOME", nullopt} removes HOME, and {"X", "1"} replaces any inherited X with X=1.
std::vector<std::string> environmentWith(const ProgramOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into `strings`, with the null terminator that argv and envp arrays need. They
// stay valid only while `strings` lives unchanged, which is why RunProgram keeps both vectors
// alive until posix_spawn returns.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  // Writing input to a program that has already exited must fail with EPIPE
  // rather than kill the test; the child gets the default action back below.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  ProgramResult result;
  Pipe in, out, err;
  if (!in.ok() || !out.ok() || !err.ok()) {
    result.start_error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  // The chdir happens in the child only, so this process's working folder never changes.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings = {program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = environmentWith(options);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  pid_t pid = -1;
  // posix_spawn does not search PATH and returns an error number instead of setting errno, hence
  // strerror(rc).
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.start_error = "spawn " + program.string() + ": " + std::strerror(rc);
    return result;
  }
  // The parent closes the child's ends. An output pipe then reads end of file once every process
  // holding its write end has closed it; left open here, the loop would wait until the time-out.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);

  std::string_view input = options.input;
  if (input.empty()) in.closeWrite();
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out.read_end >= 0 || err.read_end >= 0) {
    pollfd fds[3] = {
        {out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On the first pass past the deadline, the child is killed and timed_out is set; after that,
    // the loop polls in one-second windows for the remaining output.
    if (left.count() <= 0) {
      if (!result.timed_out) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
      }
      // Read what is left: the pipes end once the killed program is gone
      // (unless it left children holding them, which the short wait covers).
      left = std::chrono::milliseconds(1000);
      deadline = std::chrono::steady_clock::now() + left;
    }
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Reads at most one buffer per ready pipe per pass. POLLHUP counts as ready, and a read of 0
    // or a hard error closes that end, which is how the loop's condition turns false.
    auto drain = [](Pipe& pipe, short revents, std::string& sink) {
      if (revents == 0) return;
      char buf[8192];
      ssize_t got = ::read(pipe.read_end, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipe.closeRead();
      }
    };
    drain(out, fds[0].revents, result.out);
    drain(err, fds[1].revents, result.err);
    if (fds[2].revents != 0) {
      // Example: with 100000 bytes left and 65536 free in the pipe, put is 65536, and the rest
      // waits for the next POLLOUT.
      ssize_t put = ::write(in.write_end, input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.closeWrite();
    }
    if (result.timed_out && std::chrono::steady_clock::now() >= deadline) break;
  }
  in.closeWrite();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed child reports through WIFSIGNALED, so exit_code stays -1 for it.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace vonra::support
