// What passes between a QUIC connection's protocol core and whatever carries
// its packets: datagrams in, batches of packets out, and the time base. The
// core sees no socket: a UDP socket (udp.h) carries the packets of real
// endpoints, and tests join two cores through a network in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

namespace vonra::transport::quic {

// Nanoseconds, the time base ngtcp2 works in. The driver of a core chooses
// the clock: the event loops pass SteadyNow(); a test may pass virtual time,
// as long as it only moves forward.
using Timestamp = std::uint64_t;
inline constexpr Timestamp kNever = UINT64_MAX;

// The steady clock in nanoseconds.
inline Timestamp SteadyNow() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// A socket address (the system's sockaddr_in or sockaddr_in6), kept as
// bytes so that code which only passes addresses on needs no socket headers.
// The platform's UDP code makes and reads them (udp.h).
struct Address {
  // sockaddr_storage is 128 bytes, 8-aligned, on Linux and on Windows.
  alignas(8) std::array<std::uint8_t, 128> bytes{};
  std::uint32_t len = 0;

  bool operator==(const Address& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
};

// One received datagram. The bytes and the address belong to whoever
// received it and stay valid for the call they are passed to.
struct Datagram {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  const Address* from = nullptr;
};

// The packets of one write pass that go to one destination, laid end to end
// in one buffer, each `sizes[i]` bytes long. Kept in this shape so that a
// carrier can hand the whole batch to the system at once (sendmmsg now;
// segmentation offload, which wants exactly this layout, later).
struct PacketBatch {
  const Address* to = nullptr;
  std::span<const std::uint8_t> bytes;
  std::span<const std::uint16_t> sizes;
};

// Where a core's packets go. Send is called on the driving thread, never
// while the core's lock is held, and returns once the carrier is done with
// the batch's memory.
class PacketSink {
 public:
  virtual void Send(const PacketBatch& batch) = 0;

 protected:
  ~PacketSink() = default;
};

}  // namespace vonra::transport::quic
