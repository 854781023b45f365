// What a user would otherwise pick to reach the service from elsewhere: an
// `ssh -L` port forward through an OpenSSH server. Here both ends are on
// this machine: a private `sshd` on a free loopback port (its own host key,
// configuration and authorized key in the run's scratch folder, as the
// tests start one), and `ssh -N -L` forwarding a loopback port to the local
// service. Each connection to the forwarded port is a new channel on the one
// SSH connection, served by the sshd processes of that connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "child.h"

namespace vonra::bench {

class SSHTunnel {
 public:
  // Starts sshd and the forward in `dir` (created); fails when either
  // program is missing or does not come up.
  [[nodiscard]] static Result<std::unique_ptr<SSHTunnel>> Start(const std::filesystem::path& dir,
                                                                std::uint16_t service_port);
  ~SSHTunnel();
  SSHTunnel(const SSHTunnel&) = delete;
  SSHTunnel& operator=(const SSHTunnel&) = delete;

  // The forwarded port on 127.0.0.1.
  std::uint16_t Port() const { return local_port_; }
  // The sshd processes: the listener and those serving the tunnel's
  // connection (found once the connection is up).
  const std::vector<pid_t>& ServerPids() const { return server_pids_; }
  pid_t ClientPid() const { return client_->Pid(); }
  // The cipher the two ends agreed on, from the client's log.
  std::string Cipher() const;
  std::string Diagnostics() const;

 private:
  SSHTunnel() = default;

  std::filesystem::path dir_;
  std::optional<Child> server_;
  std::optional<Child> client_;
  std::uint16_t local_port_ = 0;
  std::vector<pid_t> server_pids_;
};

}  // namespace vonra::bench
