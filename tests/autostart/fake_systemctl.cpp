// A stand-in for `systemctl --user` where no user service manager can run
// (this machine runs no systemd): it keeps the state of units in the folder
// FAKE_SYSTEMCTL_DIR, records every call there ("calls", one line each, the
// words separated by blanks), and really starts and stops a unit's ExecStart
// program, so that the agent a unit names comes online. It reads ExecStart
// by systemd's own rules (quoting, C escapes, specifiers, variables, the
// program's prefixes and what the program may not contain), not by the way
// our writer encodes, and keeps what it started in "exec". With a file
// "unreachable" in the folder it answers as systemctl does without a bus.
// FAKE_SYSTEMCTL_SYSTEM_UNITS names a folder of units for every user, as a
// package installs them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

// The user's own unit file, where systemd looks first; else one of the
// system's folder (FAKE_SYSTEMCTL_SYSTEM_UNITS standing in for
// /usr/lib/systemd/user) when it has the unit.
fs::path unitFile(const std::string& unit) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base = config != nullptr && *config != '\0'
                      ? fs::path(config)
                      : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".config";
  const fs::path own = base / "systemd" / "user" / unit;
  const char* system = std::getenv("FAKE_SYSTEMCTL_SYSTEM_UNITS");
  if (!fs::exists(own) && system != nullptr && fs::exists(fs::path(system) / unit)) {
    return fs::path(system) / unit;
  }
  return own;
}

// The unit's ExecStart line as the manager reads it: [Service], blanks
// around key and value dropped, a line ending in an unescaped backslash
// continued on the next.
std::optional<std::string> execStartLine(const std::string& unit) {
  std::ifstream in(unitFile(unit));
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == '\\') {
      std::size_t run = 0;
      while (run < line.size() && line[line.size() - 1 - run] == '\\')
        ++run;
      if (run % 2 == 0) break;
      line.back() = ' ';
      std::string next;
      if (!std::getline(in, next)) break;
      line += next;
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    line.erase(0, first);
    if (line.front() == '[') {
      section = line;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key != "ExecStart") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One C escape after a backslash at s[i] (systemd's table: \a \b \f \n \r
// \t \v \\ \" \' \s, \xNN a byte, \NNN octal, \uNNNN and \UNNNNNNNN code
// points; no NUL). Appends its value and returns how many characters it
// took, 0 for an escape systemd does not know.
std::size_t unescapeOne(const std::string& s, std::size_t i, std::string& out) {
  if (i + 1 >= s.size()) return 0;
  const char c = s[i + 1];
  switch (c) {
    case 'a':
      out += '\a';
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'v':
      out += '\v';
      return 2;
    case '\\':
    case '"':
    case '\'':
      out += c;
      return 2;
    case 's':
      out += ' ';
      return 2;
    case 'x': {
      if (i + 3 >= s.size()) return 0;
      const int a = hexValue(s[i + 2]);
      const int b = hexValue(s[i + 3]);
      if (a < 0 || b < 0 || (a == 0 && b == 0)) return 0;
      out += static_cast<char>(a << 4 | b);
      return 4;
    }
    case 'u':
    case 'U': {
      const std::size_t digits = c == 'u' ? 4 : 8;
      if (i + 2 + digits > s.size()) return 0;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const int v = hexValue(s[i + 2 + k]);
        if (v < 0) return 0;
        cp = cp << 4 | static_cast<std::uint32_t>(v);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
      appendUTF8(out, cp);
      return 2 + digits;
    }
    default:
      if (c >= '0' && c <= '3' && i + 3 < s.size() && s[i + 2] >= '0' && s[i + 2] <= '7' &&
          s[i + 3] >= '0' && s[i + 3] <= '7') {
        const int v = (c - '0') << 6 | (s[i + 2] - '0') << 3 | (s[i + 3] - '0');
        if (v == 0) return 0;
        out += static_cast<char>(v);
        return 4;
      }
      return 0;
  }
}

// The words of a command line, unquoted and unescaped as systemd's
// extract_first_word does with its quotes and C escapes: blanks separate,
// '…' and "…" group, a backslash escapes inside and outside quotes.
bool splitWords(const std::string& line, std::vector<std::string>& words, std::string& why) {
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && std::strchr(" \t\n\r", line[i]) != nullptr)
      ++i;
    if (i == line.size()) return true;
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        const std::size_t n = unescapeOne(line, i, word);
        if (n == 0) {
          why = "unknown escape in: " + line;
          return false;
        }
        i += n - 1;
      } else if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          word += c;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (std::strchr(" \t\n\r", c) != nullptr) {
        break;
      } else {
        word += c;
      }
    }
    if (quote != 0) {
      why = "unbalanced quoting in: " + line;
      return false;
    }
    words.push_back(word);
  }
}

// Unit specifiers: %% is a percent sign, %h the home folder; this stand-in
// knows no other and says so.
bool expandSpecifiers(const std::string& word, std::string& out, std::string& why) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
      continue;
    }
    const char n = i + 1 < word.size() ? word[i + 1] : '\0';
    if (n == '%') {
      out += '%';
    } else if (n == 'h') {
      out += std::getenv("HOME") ? std::getenv("HOME") : "";
    } else {
      why = "unsupported specifier in: " + word;
      return false;
    }
    ++i;
  }
  return true;
}

// Variables in an argument, as the manager substitutes them from its
// environment: "$$" is a dollar sign, "${NAME}" the value, a word that is
// "$NAME" alone the value split at blanks; any other "$" stays.
void expandVariables(const std::string& word, std::vector<std::string>& out) {
  auto value = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  if (word.size() > 1 && word[0] == '$' && word[1] != '{' && word[1] != '$') {
    std::istringstream fields(value(word.substr(1)));
    for (std::string f; fields >> f;)
      out.push_back(f);
    return;
  }
  std::string r;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') {
      r += '$';
      ++i;
    } else if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '{' &&
               word.find('}', i) != std::string::npos) {
      const std::size_t close = word.find('}', i);
      r += value(word.substr(i + 2, close - i - 2));
      i = close;
    } else {
      r += word[i];
    }
  }
  out.push_back(r);
}

struct Command {
  std::string program;
  std::vector<std::string> argv;
};

// ExecStart as systemd turns it into a program and its argv: the first word
// after its prefixes ("@" gives argv[0] separately, ":" turns variables
// off, "-", "+", "!" change nothing here) is the program, run as it stands
// (no variables); it must be absolute and free of quotes, backslashes and
// control characters. Every other word, argv[0] included, gets variables.
bool execStart(const std::string& unit, Command& cmd, std::string& why) {
  const auto line = execStartLine(unit);
  if (!line) {
    why = "no ExecStart";
    return false;
  }
  std::vector<std::string> words;
  if (!splitWords(*line, words, why)) return false;
  if (words.empty()) {
    why = "empty ExecStart";
    return false;
  }
  std::string first = words[0];
  bool own_argv0 = false;
  bool variables = true;
  std::size_t skip = 0;
  for (; skip < first.size(); ++skip) {
    const char c = first[skip];
    if (c == '@') {
      own_argv0 = true;
    } else if (c == ':') {
      variables = false;
    } else if (c != '-' && c != '+' && c != '!') {
      break;
    }
  }
  if (!expandSpecifiers(first.substr(skip), cmd.program, why)) return false;
  for (unsigned char c : cmd.program) {
    if ((c > 0 && c < 0x20) || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      why = "Executable name contains special characters: " + cmd.program;
      return false;
    }
  }
  if (cmd.program.empty() || cmd.program[0] != '/') {
    why = "executable path is not absolute: " + cmd.program;
    return false;
  }
  std::vector<std::string> argv;
  if (!own_argv0) argv.push_back(cmd.program);
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string word;
    if (!expandSpecifiers(words[i], word, why)) return false;
    argv.push_back(word);
  }
  if (argv.empty()) {
    why = "no argv[0] after @";
    return false;
  }
  for (const std::string& a : argv) {
    if (variables) {
      expandVariables(a, cmd.argv);
    } else {
      cmd.argv.push_back(a);
    }
  }
  return true;
}

pid_t runningPid() {
  std::ifstream in(g_dir / "pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return ::kill(pid, 0) == 0 ? pid : 0;
}

int start(const std::string& unit) {
  if (runningPid() != 0) return 0;
  if (!fs::exists(unitFile(unit))) {
    std::cerr << "Failed to start " << unit << ": Unit " << unit << " not found.\n";
    return 5;
  }
  Command cmd;
  std::string why;
  if (!execStart(unit, cmd, why)) {
    std::cerr << unitFile(unit).string() << ": " << why << "\n"
              << "Failed to start " << unit << ": Unit " << unit
              << " has a bad unit file setting.\n";
    return 1;
  }
  {
    // What the service is started with, for the tests: the program, then
    // each argument, each ended by a NUL byte.
    std::ofstream exec(g_dir / "exec", std::ios::binary);
    exec << cmd.program << '\0';
    for (const std::string& a : cmd.argv)
      exec << a << '\0';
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
    for (const std::string& w : cmd.argv)
      argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(cmd.program.c_str(), argv.data());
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
  if (verb == "is-enabled") {
    const bool enabled = fs::exists(g_dir / "enabled");
    std::cout << (enabled ? "enabled" : "disabled") << "\n";
    return enabled ? 0 : 1;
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
