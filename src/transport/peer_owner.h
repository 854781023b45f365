// Who connected to a loopback listener. A port on 127.0.0.1 is open to every
// user of the machine; a listener that hands out something private (the ssh
// command's tunnel) serves only connections made by its own user.
#pragma once

#include "base/result.h"
#include "transport/tcp.h"

namespace vonra::transport {

// Whether the socket at the other end of a loopback TCP connection belongs to
// the user this process runs as. `peer` is the connection's remote end as we
// see it (the connecting socket's own address) and `local` our end (the
// listener's address). A connection the system no longer lists, or one whose
// socket no process holds any more, is not ours. Fails only when the system's
// table of connections cannot be read.
[[nodiscard]] Result<bool> PeerOwnedByThisUser(const TCPAddr& peer, const TCPAddr& local);

}  // namespace vonra::transport
