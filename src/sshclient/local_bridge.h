// The local end of the tunnel: one connection accepted on a loopback
// listener, joined byte for byte to the relay stream.
#pragma once

#include <memory>

#include "transport/stream.h"
#include "transport/tcp.h"

namespace vonra::sshclient {

// Starts a task that accepts one connection on `listener` and copies both
// ways between it and `stream` until either direction ends; it then closes
// the local connection and the listener. A failed accept (the listener was
// closed: the session is over) closes the listener and ends the task. The
// stream is not closed here: it ends with the relay connection.
void startLocalBridge(std::shared_ptr<transport::TCPListener> listener,
                      std::shared_ptr<transport::Stream> stream);

}  // namespace vonra::sshclient
