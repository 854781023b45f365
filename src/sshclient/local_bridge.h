// The local end of the tunnel: a loopback listener whose one connection from
// our own user is joined byte for byte to the relay stream.
#pragma once

#include <memory>

#include "base/result.h"
#include "transport/stream.h"
#include "transport/tcp.h"

namespace vonra::sshclient {

// Starts a task that accepts connections on `listener` until one comes from
// a socket of this process's user, then copies both ways between it and
// `stream` until either direction ends, and closes the local connection and
// the listener. The port is open to every local user: a connection of
// another user (or one whose owner cannot be told) is closed at once with a
// line on standard error, and the wait goes on for as long as the session
// lasts. A failed accept (the listener was closed: the session is over)
// closes the listener and ends the task. The stream is not closed here: it
// ends with the relay connection. Fails only when no task can be started.
[[nodiscard]] Result<void> startLocalBridge(std::shared_ptr<transport::TCPListener> listener,
                                            std::shared_ptr<transport::Stream> stream);

}  // namespace vonra::sshclient
