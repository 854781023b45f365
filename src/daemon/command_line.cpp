#include "daemon/command_line.h"

#include <fmt/format.h>

namespace vonra::daemon {
namespace {

Parsed failure(std::string_view program, std::string complaint) {
  return Parsed{std::nullopt, 2, complaint + "\n" + Usage(program)};
}

}  // namespace

std::string Usage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -{} string\n    \t{}\n", program, kLogFileOption,
                     kLogFileUsage);
}

Parsed ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != kLogFileOption) {
      if (name == "help" || name == "h") return Parsed{std::nullopt, 0, Usage(program)};
      return failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return failure(program, fmt::format("flag needs an argument: -{}", name));
      }
      value = args[++i];
    }
    line.log_file = std::string(*value);
  }
  return Parsed{line, 0, {}};
}

}  // namespace vonra::daemon
