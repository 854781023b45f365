// UDP sockets and addresses for the QUIC endpoints.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vonra::transport::quic {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "host:port" or "[v6]:port" into its parts (the host without brackets).
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The first address that `host` resolves to for UDP at `port`.
[[nodiscard]] Result<SockAddr> Resolve(const std::string& host, const std::string& port);

// "1.2.3.4:5" or "[::1]:5".
std::string FormatAddress(const SockAddr& addr);

// A non-blocking UDP socket of the address's family, with large buffers;
// bound to `bind_to` when given, connected to `connect_to` when given.
[[nodiscard]] Result<int> OpenUDP(int family, const SockAddr* bind_to, const SockAddr* connect_to);

// The socket's own address.
[[nodiscard]] Result<SockAddr> LocalAddress(int fd);

// Reads datagrams in batches (recvmmsg) into buffers it owns; what Receive
// returns stays valid until the next call.
class Receiver {
 public:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kSize = 2048;

  struct Packet {
    const std::uint8_t* data;
    std::size_t len;
    const SockAddr* from;
  };

  // Whatever is waiting on the non-blocking socket, up to one batch. An
  // error other than "nothing waiting" is returned (a refused port shows up
  // here on a connected socket).
  [[nodiscard]] Result<std::span<const Packet>> Receive(int fd);

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kBatch * kSize);
  SockAddr from_[kBatch];
  Packet packets_[kBatch];
};

// An eventfd that other threads write to wake a loop, and reading it clears.
[[nodiscard]] Result<int> OpenWakeFd();
void WakeFd(int fd);
void DrainWakeFd(int fd);

}  // namespace vonra::transport::quic
