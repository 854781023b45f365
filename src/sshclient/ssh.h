// `vonra ssh`: an SSH session from this enrolled machine to another device of
// its organization, through the relay. The device is looked up through the
// control plane, the relay is asked for a tunnel to its agent, and the
// system's own `ssh` client runs against a loopback port that carries the
// tunnel. One metrics line on standard error tells how long the tunnel and
// the first output took.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/proxy.h"
#include "base/result.h"
#include "keystore/keystore.h"

namespace vonra::sshclient {

// What a network that silently drops UDP costs before the WebSocket is tried.
inline constexpr std::chrono::milliseconds kQUICDialLimit{3000};

struct Options {
  std::string device;                       // name, slug or ID, as typed
  std::string user;                         // login name for ssh; empty: ssh's default
  std::vector<std::string> remote_command;  // passed to ssh after the host, unchanged
  std::string wss_url;  // the relay's WebSocket address (agent URL); empty: derived
  ProxyEnv proxy = {};  // the proxy variables the WebSocket dial honours
  // How long QUIC may take before the WebSocket is tried.
  std::chrono::milliseconds quic_dial_limit = kQUICDialLimit;
  std::string identity;             // private key file for ssh's -i; empty: ssh's own choice
  std::string auth_token;           // bearer token for the device lookup; empty: none sent
  keystore::StoreOptions keystore;  // where this machine's credentials are kept
};

// Runs the whole session and returns when the ssh client has ended. No error
// means the client exited with code 0; a client that exits with another code
// gives "exit status <code>".
[[nodiscard]] Result<void> Run(const Options& options);

}  // namespace vonra::sshclient
