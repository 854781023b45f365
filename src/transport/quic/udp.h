// The UDP socket under a QUIC endpoint, and the wait of the event loop that
// owns it: readable datagrams, the next timer, and wake-ups from other
// threads in one call. udp_linux.cpp (recvmmsg/sendmmsg, ppoll, an eventfd)
// and udp_windows.cpp (Winsock, WSAEventSelect, a waitable timer) implement
// it; the loops in client.cpp and listener.cpp are the same on both.
//
//   while (!core->Finished()) {
//     std::span<const Datagram> in;
//     if (socket->Wait(core->Expiry())) in = socket->Receive().value_or(...);
//     core->Run(in, SteadyNow(), *socket);
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "transport/quic/packet_io.h"

namespace vonra::transport::quic {

// "host:port" or "[v6]:port" into its parts (the host without brackets).
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The first address that `host` resolves to for UDP at `port`.
[[nodiscard]] Result<Address> Resolve(const std::string& host, const std::string& port);

// "1.2.3.4:5" or "[::1]:5".
std::string FormatAddress(const Address& addr);

// A non-blocking UDP socket with large buffers. Wait, Receive and Send
// belong to the one thread that runs the loop; Wake may come from any.
class UDPSocket : public PacketSink {
 public:
  // Datagrams read per Receive, and the room for each (larger than any
  // packet a peer may send us).
  static constexpr std::size_t kReceiveBatch = 32;
  static constexpr std::size_t kReceiveSize = 2048;

  // A socket of the address's family, bound to `bind_to` when given and
  // connected to `connect_to` when given. A connected socket sends every
  // batch to its peer, whatever the batch names, and learns of ICMP
  // refusals ("read udp: Connection refused" from Receive).
  [[nodiscard]] static Result<std::unique_ptr<UDPSocket>> Open(const Address* bind_to,
                                                               const Address* connect_to);
  virtual ~UDPSocket() = default;

  // The socket's own address.
  virtual const Address& LocalAddress() const = 0;

  // Waits until a datagram (or an error) can be read, Wake is called, or
  // the steady clock reaches `deadline` (kNever: no deadline; a past one:
  // only a look). True when Receive has something to give.
  virtual bool Wait(Timestamp deadline) = 0;

  // Whatever is waiting, up to kReceiveBatch datagrams (more where the
  // system hands over datagrams it joined); valid until the next call. Nothing waiting is an empty
  // batch; any other failure is an error. Truncated datagrams are dropped.
  [[nodiscard]] virtual Result<std::span<const Datagram>> Receive() = 0;

  // Sends the batch. A full socket buffer is waited out (briefly) rather
  // than dropping packets that congestion control would read as loss; other
  // failures drop the rest of the batch, which QUIC's recovery resends.
  void Send(const PacketBatch& batch) override = 0;

  // Makes the Wait in progress, or else the next one, return at once. Any
  // thread.
  virtual void Wake() = 0;
};

}  // namespace vonra::transport::quic
