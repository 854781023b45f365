// A stand-in for `systemctl --user` where no user service manager can run
// (this machine runs no systemd): it keeps the state of units in the folder
// FAKE_SYSTEMCTL_DIR, records every call there ("calls", one line each, the
// words separated by blanks), and really starts and stops a unit's ExecStart
// program, so that the agent a unit names comes online. With a file
// "unreachable" in the folder it answers as systemctl does without a bus.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

fs::path unitFile(const std::string& unit) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base = config != nullptr && *config != '\0'
                      ? fs::path(config)
                      : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".config";
  return base / "systemd" / "user" / unit;
}

// The words of ExecStart as systemd reads our quoting: "…" with \\ \" \xNN,
// %% and $$.
std::vector<std::string> execStart(const std::string& unit) {
  std::ifstream in(unitFile(unit));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool in_word = false;
    for (std::size_t i = 10; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c == '"') {
          quoted = false;
        } else if (c == '\\' && i + 1 < line.size()) {
          const char n = line[++i];
          if (n == 'x' && i + 2 < line.size()) {
            word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            word += n;
          }
        } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
          word += c;
          ++i;
        } else {
          word += c;
        }
      } else if (c == '"') {
        quoted = true;
        in_word = true;
      } else if (c == ' ') {
        if (in_word) words.push_back(word);
        word.clear();
        in_word = false;
      } else {
        word += c;
        in_word = true;
      }
    }
    if (in_word) words.push_back(word);
    return words;
  }
  return {};
}

pid_t runningPid() {
  std::ifstream in(g_dir / "pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return ::kill(pid, 0) == 0 ? pid : 0;
}

int start(const std::string& unit) {
  if (runningPid() != 0) return 0;
  const auto words = execStart(unit);
  if (words.empty()) {
    std::cerr << "Failed to start " << unit << ": Unit " << unit << " not found.\n";
    return 5;
  }
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // A second fork: the service is nobody's child, as under a manager.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      ::write(ready[1], &grandchild, sizeof grandchild);
      ::_exit(0);
    }
    const std::string log = (g_dir / "service.log").string();
    std::freopen("/dev/null", "r", stdin);
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::vector<char*> argv;
    for (const std::string& w : words)
      argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_t service = 0;
  (void)::read(ready[0], &service, sizeof service);
  ::waitpid(child, nullptr, 0);
  std::ofstream(g_dir / "pid") << service << "\n";
  return 0;
}

int stop() {
  const pid_t pid = runningPid();
  if (pid != 0) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  fs::remove(g_dir / "pid");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_SYSTEMCTL_DIR");
  if (dir == nullptr) {
    std::cerr << "fake systemctl: FAKE_SYSTEMCTL_DIR is not set\n";
    return 1;
  }
  g_dir = dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(g_dir / "calls", std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i)
      calls << (i ? " " : "") << args[i];
    calls << "\n";
  }
  if (fs::exists(g_dir / "unreachable")) {
    std::cerr << "Failed to connect to bus: No medium found\n";
    return 1;
  }
  if (args.empty() || args[0] != "--user") {
    std::cerr << "fake systemctl: only --user is served\n";
    return 1;
  }
  const std::string verb = args.size() > 1 ? args[1] : "";
  const std::string unit = args.size() > 2 ? args[2] : "";
  if (verb == "daemon-reload") return 0;
  if (verb == "show-environment") {
    std::cout << "PATH=/usr/bin:/bin\n";
    return 0;
  }
  if (verb == "enable") {
    if (!fs::exists(unitFile(unit))) {
      std::cerr << "Failed to enable unit: Unit file " << unit << " does not exist.\n";
      return 1;
    }
    std::ofstream(g_dir / "enabled") << unit << "\n";
    std::cerr << "Created symlink " << unitFile(unit).string() << ".\n";
    return 0;
  }
  if (verb == "disable") {
    fs::remove(g_dir / "enabled");
    return 0;
  }
  if (verb == "start") return start(unit);
  if (verb == "stop") return stop();
  if (verb == "is-active") {
    const bool active = runningPid() != 0;
    std::cout << (active ? "active" : "inactive") << "\n";
    return active ? 0 : 3;
  }
  std::cerr << "fake systemctl: unknown command " << verb << "\n";
  return 1;
}
