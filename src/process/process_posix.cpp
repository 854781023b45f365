#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/env.h"
#include "base/task.h"
#include "process/libc_extensions.h"
#include "process/path_list.h"
#include "process/process.h"

namespace vonra::process {
namespace {

// Go's texts for system errors are the C library's with a lower-case start.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string signalText(int sig) {
  const char* description = detail::SignalDescription(sig);
  if (description == nullptr) return fmt::format("signal {}", sig);
  std::string text = description;
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

[[nodiscard]] Result<void> makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", errnoText(errno)));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return Ok();
}

// 0 when `path` is a file we may execute, otherwise the errno that says why not.
int executableProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EPERM;
  return 0;
}

// The inherited environment with `extra` laid over it; for a repeated name
// the last entry wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    std::string key = it->substr(0, it->find('='));
    if (seen.insert(key).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Stdio {
  bool stdin_null = false;
  int out = -1;  // -1: inherit
  int err = -1;  // -1: inherit
  bool new_session = false;
};

[[nodiscard]] Result<pid_t> spawn(const Command& cmd, const Stdio& stdio) {
  // A name with a slash is started as it stands, and the system says why
  // it cannot be ("fork/exec ./x: no such file or directory"), as in Go.
  Result<std::string> path = cmd.name;
  if (cmd.name.find('/') == std::string::npos) path = LookPath(cmd.name);
  if (!path) return Fail(path.error());
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Fail(Errorf("chdir {}: {}", cmd.dir.string(), errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(Errorf("chdir {}: {}", cmd.dir.string(), errnoText(ENOTDIR)));
    }
  }

  std::vector<std::string> argv_strings{cmd.name};
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_strings = mergedEnvironment(cmd.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  if (stdio.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdio.out >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.out, 1);
  if (stdio.err >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.err, 2);
  if (!cmd.dir.empty()) detail::AddChdir(&actions, cmd.dir.c_str());
  // Whatever some library opened without O_CLOEXEC stays with us.
  detail::AddCloseFrom(&actions, 3);

  // Signal dispositions we changed (an ignored SIGPIPE) and our mask must
  // not reach the program.
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (stdio.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", *path, errnoText(rc)));
  return pid;
}

// A started child until it is reaped. When the context ends first the
// child is killed, and a reader blocked on its output is woken.
class Child {
 public:
  Child(pid_t pid, const Context& ctx, int wake_fd)
      : pid_(pid), wake_fd_(wake_fd), on_stop_(ctx.Token(), [this] { kill(); }), ctx_(ctx) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child's end, reaps it, and judges its status.
  [[nodiscard]] Result<void> Wait(int* exit_code) {
    siginfo_t info{};
    // Wait without reaping first: the pid stays ours until the killer
    // below can no longer use it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      *exit_code = WEXITSTATUS(status);
      if (*exit_code == 0) return Ok();
      return Fail(Error(kExitError, fmt::format("exit status {}", *exit_code)));
    }
    *exit_code = -1;
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::string text = "signal: " + signalText(sig);
    if (WIFSIGNALED(status) && WCOREDUMP(status)) text += " (core dumped)";
    bool by_us = false;
    {
      std::lock_guard lock(mu_);
      by_us = killed_;
    }
    if (by_us && sig == SIGKILL) {
      if (auto err = ctx_.Err()) return Fail(Error::Wrapping(std::move(text), *err));
    }
    return Fail(Error(kExitError, std::move(text)));
  }

 private:
  void kill() {
    std::lock_guard lock(mu_);
    if (exited_) return;
    killed_ = true;
    ::kill(pid_, SIGKILL);
    if (wake_fd_ >= 0) {
      char byte = 0;
      [[maybe_unused]] auto n = ::write(wake_fd_, &byte, 1);
    }
  }

  const pid_t pid_;
  const int wake_fd_;
  std::mutex mu_;
  bool exited_ = false;
  bool killed_ = false;
  std::stop_callback<std::function<void()>> on_stop_;
  Context ctx_;
};

// Hands everything the child writes to `sink` until the write end closes,
// or — once `wake` is readable because the context ended — whatever is
// still buffered (a grandchild may keep the pipe open for ever).
void pump(int from, int wake, const std::function<void(std::string_view)>& sink) {
  char buf[16384];
  pollfd fds[2] = {{from, POLLIN, 0}, {wake, POLLIN, 0}};
  bool draining = false;
  for (;;) {
    if (!draining) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        draining = true;
        ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !draining) continue;
    return;
  }
}

// Runs `cmd` with its output (stdout, and stderr too when `with_stderr`)
// going to `sink`; the rest as `stdio` says.
[[nodiscard]] Result<void> runPiped(const Command& cmd, const Context& ctx, Stdio stdio,
                                    bool with_stderr,
                                    const std::function<void(std::string_view)>& sink,
                                    int* exit_code) {
  Fd out_read, out_write, wake_read, wake_write;
  if (auto ok = makePipe(out_read, out_write); !ok) return ok;
  if (auto ok = makePipe(wake_read, wake_write); !ok) return ok;
  stdio.out = out_write.get();
  if (with_stderr) stdio.err = out_write.get();
  auto pid = spawn(cmd, stdio);
  if (!pid) return Fail(pid.error());
  out_write.reset();  // the child holds the only write end now
  Child child(*pid, ctx, wake_write.get());
  pump(out_read.get(), wake_read.get(), sink);
  return child.Wait(exit_code);
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (int err = executableProblem(file); err != 0) {
      // Go's words: fs.ErrPermission for a file without execute permission.
      if (err == EPERM) return Fail(Errorf("exec: \"{}\": permission denied", file));
      if (err == EISDIR) return Fail(Errorf("exec: \"{}\": {}", file, errnoText(err)));
      return Fail(Errorf("exec: \"{}\": stat {}: {}", file, file, errnoText(err)));
    }
    return file;
  }
  if (!file.empty()) {
    for (std::string dir : detail::SplitList(Getenv("PATH").value_or(""), ':')) {
      if (dir.empty()) dir = ".";  // an empty element names the current folder
      std::string candidate = dir;
      candidate += '/';
      candidate += file;
      if (executableProblem(candidate) == 0) {
        // Like Go: a program found through a relative PATH element (".", "")
        // would run whatever the current folder holds; refuse it.
        if (dir.front() != '/') {
          return Fail(Errorf(
              "exec: \"{}\": cannot run executable found relative to current directory", file));
        }
        return candidate;
      }
    }
  }
  return Fail(Error::Wrapping(fmt::format("exec: \"{}\": {}", file, kExecNotFound.Text()),
                              Error(kExecNotFound)));
}

RunResult Run(const Command& cmd, const Context& ctx) {
  RunResult result;
  Stdio stdio;
  stdio.stdin_null = true;
  auto done = runPiped(
      cmd, ctx, stdio, /*with_stderr=*/true,
      [&](std::string_view chunk) { result.output.append(chunk); }, &result.exit_code);
  if (!done) result.error = done.error();
  return result;
}

Result<void> RunAttached(const Command& cmd, const Context& ctx,
                         const std::function<void(std::string_view)>& on_stdout) {
  int exit_code = -1;
  if (on_stdout) return runPiped(cmd, ctx, Stdio{}, /*with_stderr=*/false, on_stdout, &exit_code);
  auto pid = spawn(cmd, Stdio{});
  if (!pid) return Fail(pid.error());
  Child child(*pid, ctx, -1);
  return child.Wait(&exit_code);
}

Result<int> Start(const Command& cmd, StartOptions options) {
  Stdio stdio;
  stdio.new_session = options.new_console;
  auto pid = spawn(cmd, stdio);
  if (!pid) return Fail(pid.error());
  // Nobody waits for the program; reap it when it ends so it leaves no
  // zombie. Should the system refuse the reaper its thread, the program
  // still runs and is reaped by the system when this process ends.
  (void)StartTask([p = *pid] {
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return static_cast<int>(*pid);
}

}  // namespace vonra::process
