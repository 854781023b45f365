// A stand-in for `loginctl` where logind cannot run (this machine runs no
// systemd). It answers what the commands ask of it from the folder
// FAKE_LOGINCTL_DIR: a file "linger" when the user lingers, a file "session"
// holding the type ("x11", "wayland", "tty") of the user's one session when
// the user is logged in. `show-user` of a user with neither fails as logind
// does; without FAKE_LOGINCTL_DIR it answers as a machine without logind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The properties asked for with -p NAME, -pNAME, --property NAME or
// --property=NAME (commas separating several); none: all of them.
std::vector<std::string> askedProperties(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  auto add = [&names](std::string list) {
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) names.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-p" || a == "--property") && i + 1 < args.size()) {
      add(args[++i]);
    } else if (a.rfind("--property=", 0) == 0) {
      add(a.substr(11));
    } else if (a.rfind("-p", 0) == 0 && a.size() > 2) {
      add(a.substr(2));
    }
  }
  return names;
}

// The words that are not options: the verb and its operands.
std::vector<std::string> operands(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-p" || args[i] == "--property") {
      ++i;
    } else if (args[i].rfind("-", 0) != 0) {
      out.push_back(args[i]);
    }
  }
  return out;
}

// Prints the properties asked for, in the order logind lists them.
void print(const std::vector<std::pair<std::string, std::string>>& props,
           const std::vector<std::string>& asked) {
  for (const auto& [name, value] : props) {
    bool wanted = asked.empty();
    for (const std::string& a : asked)
      wanted = wanted || a == name;
    // loginctl leaves empty values out unless told --all.
    if (wanted && !value.empty()) std::cout << name << "=" << value << "\n";
  }
}

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* dir_text = std::getenv("FAKE_LOGINCTL_DIR");
  if (dir_text == nullptr || *dir_text == '\0') {
    std::cerr << "Failed to connect to bus: No such file or directory\n";
    return 1;
  }
  const fs::path dir = dir_text;
  const std::vector<std::string> words = operands(args);
  const std::vector<std::string> asked = askedProperties(args);
  const bool linger = fs::exists(dir / "linger");
  const bool session = fs::exists(dir / "session");
  if (words.size() == 2 && words[0] == "show-user") {
    if (!linger && !session) {
      std::cerr << "Failed to get user: User ID " << ::getuid()
                << " is not logged in or lingering\n";
      return 1;
    }
    print({{"UID", std::to_string(::getuid())},
           {"Name", words[1]},
           {"Display", session ? "c1" : ""},
           {"State", session ? "active" : "lingering"},
           {"Sessions", session ? "c1" : ""},
           {"Linger", linger ? "yes" : "no"}},
          asked);
    return 0;
  }
  if (words.size() == 2 && words[0] == "show-session") {
    if (!session || words[1] != "c1") {
      std::cerr << "Failed to get session path: No session '" << words[1] << "' known\n";
      return 1;
    }
    print({{"Id", "c1"}, {"Type", firstLine(dir / "session")}, {"Class", "user"}}, asked);
    return 0;
  }
  std::cerr << "fake loginctl: unknown command\n";
  return 1;
}
