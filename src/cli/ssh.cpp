#include "sshclient/ssh.h"

#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunSsh(const SshOptions& options) {
  return sshclient::Run(
      {.device = options.device, .user = options.user, .remote_command = options.remote_command});
}

}  // namespace vonra::cli
