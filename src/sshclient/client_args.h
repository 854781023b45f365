// The command line of the system's ssh client for a session through the
// local end of the tunnel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vonra::sshclient {

struct ClientArgs {
  std::uint16_t port = 0;             // the loopback listener
  std::string identity;               // private-key file; empty: ssh's own choice
  std::string user;                   // login name; empty: ssh's default
  std::filesystem::path known_hosts;  // where the target's host keys are kept
  std::string host_key_alias;         // the name the target's key is kept under
  std::vector<std::string> remote_command;
};

// The arguments after the program name, in order: the port, the options
// that pin the target's host key (first use trusted, later changes refused)
// and keep ssh non-interactive, identity, login name, "--", "localhost", and
// the remote command as given: the end of options before the host keeps ssh
// from reading any word of the remote command as an option of its own.
std::vector<std::string> sshClientArgs(const ClientArgs& args);

// `value` as ssh reads an option value given with -o: ssh splits it at
// blanks, honours double quotes with backslash escapes inside, and expands
// "%" tokens in file names. Plain words stay as they are; anything else is
// quoted and escaped so that ssh reads back exactly `value`.
std::string sshOptionValue(std::string_view value);

}  // namespace vonra::sshclient
