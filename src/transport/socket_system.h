// The system's socket layer as the transport's own socket code meets it on
// every platform: started once before first use, and its error codes as the
// texts network tools print.
#pragma once

#include <string>

#include "base/result.h"

namespace vonra::transport {

// Starts the socket layer once per process: Winsock's WSAStartup on
// Windows, nothing on POSIX. Later calls give the first call's outcome.
[[nodiscard]] Result<void> StartSockets();

// The text for a socket error code (errno on POSIX, a WSA code on Windows),
// first letter in lower case: "connection refused". The common failures read
// the same on both.
std::string SocketErrorText(int code);

// The text for a failed name lookup (getaddrinfo's code), as the resolver
// on Linux words it: "Name or service not known".
std::string LookupErrorText(int code);

}  // namespace vonra::transport
