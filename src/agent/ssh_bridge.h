// The SSH bridge: an "ssh_request" stream from the relay is joined to this
// machine's SSH server (the address the programs take from VONRA_SSH_ADDR, or
// localhost:22) and bytes are copied both ways until either side ends. The
// agent takes no part in SSH itself.
#pragma once

#include <memory>
#include <string>

#include "transport/stream.h"

namespace vonra::agent {

// The SSH server's address when none is given.
inline constexpr const char* kDefaultSSHAddress = "localhost:22";

// Runs one bridge to the SSH server at `address` (host:port; empty:
// kDefaultSSHAddress) on the stream's own task and returns when the first
// direction ends, having closed the local connection; the caller closes the
// stream. A local server that cannot be reached is logged and nothing is
// written to the stream.
void handleSSHRequest(const std::shared_ptr<transport::Stream>& stream, std::string address);

}  // namespace vonra::agent
