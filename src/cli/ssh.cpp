#include "sshclient/ssh.h"

#include "base/env.h"
#include "cli/handlers.h"
#include "cli/limits.h"

namespace vonra::cli {

Result<void> RunSsh(const SshOptions& options) {
  auto dial_limit = millisFromEnv("VONRA_QUIC_DIAL_LIMIT_MS", sshclient::kQUICDialLimit);
  if (!dial_limit) return Fail(dial_limit.error());
  return sshclient::Run({.device = options.device,
                         .user = options.user,
                         .remote_command = options.remote_command,
                         .wss_url = Getenv("VONRA_RELAY_WSS_URL").value_or(""),
                         .quic_dial_limit = *dial_limit});
}

}  // namespace vonra::cli
