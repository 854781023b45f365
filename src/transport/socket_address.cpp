/*
 * Converts addresses between the portable 16-byte form and the system's sockaddr structures, and
 * formats them as text. SocketAddress turns an IPv4-mapped address into a sockaddr_in, and
 * TCPAddrOf turns AF_INET back into ::ffff:a.b.c.d, so an IPv4 address survives the round trip.
 * Ports go to network byte order on the way in and come back to host order on the way out.
 */
#include "transport/socket_address.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

#include <cstring>

namespace vonra::transport {

std::string ListenWhere(std::string_view host, std::uint16_t port) {
  // A colon can only come from an IPv6 literal, so host "::1" with port 80 gives "listen tcp
  // [::1]:80".
  return host.find(':') != std::string_view::npos ? fmt::format("listen tcp [{}]:{}", host, port)
                                                  : fmt::format("listen tcp {}:{}", host, port);
}

SocketAddressLength SocketAddress(const IPBytes& ip, std::uint16_t port, sockaddr_storage& out) {
  // Zeroing first clears the fields not set below, such as the IPv6 flow info, scope id and
  // padding.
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

// Any family other than AF_INET6 is read as sockaddr_in.
std::uint16_t BoundPort(const sockaddr_storage& addr) {
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

Result<TCPAddr> TCPAddrOf(const sockaddr_storage& ss, std::string_view what) {
  TCPAddr out;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    // out.ip starts zeroed, so setting bytes 10 and 11 produces exactly the mapped prefix that
    // SocketAddress tests for.
    out.ip[10] = 0xff;
    out.ip[11] = 0xff;
    std::memcpy(out.ip.data() + 12, &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(out.ip.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return Fail(Errorf("{}: not a TCP connection", what));
}

std::string AddressText(const sockaddr* addr) {
  // If inet_ntop fails, "?" stays in the buffer and the text reads "?:port".
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace vonra::transport
