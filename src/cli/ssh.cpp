#include "sshclient/ssh.h"

#include "cli/environment.h"
#include "cli/handlers.h"

namespace vonra::cli {

Result<void> RunSsh(const SshOptions& options) {
  auto session = SshOptionsFromEnv(options);
  if (!session) return Fail(session.error());
  return sshclient::Run(*session);
}

}  // namespace vonra::cli
