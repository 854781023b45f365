// Socket addresses from the portable IP form, for the TCP code of both
// platforms.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/net.h"

namespace vonra::transport {

#ifdef _WIN32
using SocketAddressLength = int;
#else
using SocketAddressLength = socklen_t;
#endif

// "listen tcp 127.0.0.1:80" or "listen tcp [::1]:80", as Go words it.
inline std::string ListenWhere(std::string_view host, std::uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("listen tcp [{}]:{}", host, port)
                                                  : fmt::format("listen tcp {}:{}", host, port);
}

// The socket address of `ip`:`port`: IPv4 for an IPv4(-mapped) address,
// IPv6 otherwise. Returns its length.
inline SocketAddressLength SocketAddress(const IPBytes& ip, std::uint16_t port,
                                         sockaddr_storage& out) {
  out = {};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(&a->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

// The port of a bound IPv4 or IPv6 address.
inline std::uint16_t BoundPort(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

}  // namespace vonra::transport
