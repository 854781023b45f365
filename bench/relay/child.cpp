/*
 * Starts a program as a child process with stdin from /dev/null and stdout and stderr in the files
 * `files`.out and `files`.err, then reaps it or kills it. Start reports a failed exec through a
 * close-on-exec pipe, so a bad path is an error at once rather than a status later. A Child owns
 * one pid; moving hands it over and leaves -1 behind, so only one object kills and reaps it.
 * RunToEnd puts Start and Wait together to return the output. ReadMemory and CPUSeconds read /proc
 * for a given pid.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vonra::bench {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The pointers point into `strings`, so it must outlive the result and not be resized; the final
// null ends the list, as execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> Child::Start(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const EnvChanges& env,
                           const std::filesystem::path& files) {
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  // Every inherited entry whose name `env` mentions is left out, so a name mapped to no value is
  // removed. For example, {"HOME": nullopt} drops HOME=... and adds nothing.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  std::string out = files.string() + ".out";
  std::string err = files.string() + ".err";

  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};  // the child's exec error, if any; closed by a successful exec
  auto close_all = [&] {
    for (int fd : {in_fd, out_fd, err_fd, report[0], report[1]})
      if (fd >= 0) ::close(fd);
  };
  // Because both ends are close-on-exec, a successful exec closes the child's write end and the
  // parent's read sees EOF.
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    Error e = Errorf("start {}: {}", program.string(), std::strerror(errno));
    close_all();
    return Fail(e);
  }
  // Taken before fork so the child can tell whether this process already ended before prctl took
  // effect; in that case getppid differs and the child exits.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child dies with
    // this program's main thread, however that ends, so that an interrupted
    // run leaves no relay or agent behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives both fork and execve, so the program would otherwise start with
    // whatever signals this thread blocks.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    // The errno of the failed execve goes to the parent through the pipe, and the child exits with
    // 127.
    int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(report[1]);
  // Until the parent's copy of the write end is closed, the read below could never reach EOF; the
  // -1 keeps close_all from closing it a second time.
  report[1] = -1;
  if (pid < 0) {
    Error e = Errorf("start {}: fork: {}", program.string(), std::strerror(errno));
    close_all();
    return Fail(e);
  }
  int code = 0;
  ssize_t n = 0;
  // The read is retried on EINTR. A full int means exec failed, while 0 bytes mean the exec
  // succeeded.
  while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close_all();
  if (n == sizeof code) {
    ::waitpid(pid, nullptr, 0);
    return Fail(Errorf("start {}: {}", program.string(), std::strerror(code)));
  }
  return Child(pid, std::move(out), std::move(err));
}

// With the moved-from pid set to -1, its destructor's Kill does nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Before taking over the other's process, this object kills and reaps its own.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  Kill();
}

std::string Child::Output() const {
  return readFile(out_);
}

std::string Child::Errors() const {
  return readFile(err_);
}

std::optional<int> Child::Wait(std::chrono::milliseconds deadline) {
  Eventually([&] { return reap(false); }, deadline);
  return status_;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

void Child::Interrupt(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  if (!Wait(deadline)) Kill();
}

// Returns true once there is no process left to wait for. status_ becomes the exit code of a
// normal exit, and -1 after death by a signal or a waitpid error (a SIGKILLed child gives -1).
bool Child::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (got == 0) return false;
  status_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return true;
}

Result<std::string> RunToEnd(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const EnvChanges& env,
                             const std::filesystem::path& files,
                             std::chrono::milliseconds deadline) {
  auto child = Child::Start(program, args, env, files);
  if (!child) return Fail(child.error());
  auto status = child->Wait(deadline);
  // For example "vonra up": the program's file name and its first argument.
  const std::string what = program.filename().string() + " " + (args.empty() ? "" : args[0]);
  if (!status) return Fail(Errorf("{}: still running after {} ms", what, deadline.count()));
  if (*status != 0) {
    return Fail(
        Errorf("{}: exit status {}: {}{}", what, *status, child->Output(), child->Errors()));
  }
  return child->Output();
}

Result<Memory> ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return Fail(Errorf("read memory of process {}: no such process", pid));
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") m.rss_kib = value;
    if (key == "VmHWM:") m.peak_kib = value;
    if (key == "Threads:") m.threads = value;
    if (key == "RssAnon:") m.private_kib = value;
  }
  return m;
}

Result<double> CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may hold blanks: fields count from the
  // last ')'. utime and stime are fields 14 and 15 of the whole line.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return Fail(Errorf("read CPU time of process {}", pid));
  // Adding 2 skips ") ", so the stream starts at field 3. The loop drops fields 3 to 13, leaving
  // utime and stime next.
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i)
    fields >> skip;
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  if (!fields) return Fail(Errorf("read CPU time of process {}", pid));
  // Both values are in clock ticks. For example, 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vonra::bench
