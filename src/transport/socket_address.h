// Socket addresses between the portable forms (IPBytes, TCPAddr) and the
// system's, and the texts that name them, for the TCP code of both
// platforms (tcp_posix.cpp, tcp_windows.cpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/result.h"
#include "transport/tcp.h"

namespace vonra::transport {

#ifdef _WIN32
using SocketAddressLength = int;
#else
using SocketAddressLength = socklen_t;
#endif

// "listen tcp 127.0.0.1:80" or "listen tcp [::1]:80", as Go words it.
std::string ListenWhere(std::string_view host, std::uint16_t port);

// The socket address of `ip`:`port`: IPv4 for an IPv4(-mapped) address,
// IPv6 otherwise. Returns its length.
SocketAddressLength SocketAddress(const IPBytes& ip, std::uint16_t port, sockaddr_storage& out);

// The port of a bound IPv4 or IPv6 address.
std::uint16_t BoundPort(const sockaddr_storage& addr);

// The address getsockname or getpeername gave, as a TCPAddr; "<what>: not a
// TCP connection" for another family.
[[nodiscard]] Result<TCPAddr> TCPAddrOf(const sockaddr_storage& ss, std::string_view what);

// "127.0.0.1:22" or "[::1]:22", as Go names the address it dialled.
std::string AddressText(const sockaddr* addr);

}  // namespace vonra::transport
