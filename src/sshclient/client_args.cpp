#include "sshclient/client_args.h"

namespace vonra::sshclient {
namespace {

// Characters ssh takes literally in an unquoted option value.
bool plainWord(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':' || c == '@' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// `value` in double quotes; inside them ssh reads \" and \\ as the characters.
std::string doubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ssh expands "%" tokens in file names; "%%" is a literal "%".
std::string literalPercent(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string sshOptionValue(std::string_view value) {
  return plainWord(value) ? std::string(value) : doubleQuoted(value);
}

std::vector<std::string> sshClientArgs(const ClientArgs& args) {
  // The target's SSH server is known by its device ID in a file of our own:
  // its key is trusted the first time and a different key later is refused
  // by ssh, and the user's own known_hosts is never touched. The known-hosts
  // value is always quoted, since home folders may hold blanks.
  std::vector<std::string> out = {
      "-p", std::to_string(args.port),
      "-o", "StrictHostKeyChecking=accept-new",
      "-o", "UserKnownHostsFile=" + doubleQuoted(literalPercent(args.known_hosts.string())),
      "-o", "HostKeyAlias=" + sshOptionValue(args.host_key_alias),
      "-o", "BatchMode=yes",
      "-o", "LogLevel=ERROR",
      "-o", "IdentitiesOnly=yes",
  };
  if (!args.identity.empty()) out.insert(out.end(), {"-i", args.identity});
  if (!args.user.empty()) out.insert(out.end(), {"-l", args.user});
  // ssh goes on reading options after the host, so a remote command word
  // such as "-oProxyCommand=…" would run a command here; after "--" every
  // word is the remote command.
  out.insert(out.end(), {"--", "localhost"});
  out.insert(out.end(), args.remote_command.begin(), args.remote_command.end());
  return out;
}

}  // namespace vonra::sshclient
