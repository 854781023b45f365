// A network of the test's own between the agent and the relay: user-space
// forwarders that lose, delay, reorder, duplicate, cap, black-hole, reject
// and rebind what crosses them (the kernel's netem is not on these
// machines). Tests and benchmarks point the agent at a lab's address
// instead of the relay's and steer the lab while traffic flows; every
// setter has taken effect when it returns.
//
//   auto udp = support::UDPLab::Start(relay_quic_address);      // QUIC
//   auto tcp = support::TCPLab::Start(relay_wss_host_port);     // the WebSocket
//   (*udp)->Set({.loss = 0.01, .delay = 50ms});                 // both ways
//   (*udp)->Rebind();               // the relay sees the agent on a new port
//   (*tcp)->SetBlackHole(true);     // bytes held until it is turned off
//
// Each lab runs one thread: a poll loop over its sockets, with a queue of
// what is due to leave when. Random choices come from a generator seeded
// by the test, so one seed and one sequence of packets give one outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/result.h"

namespace vonra::support {

using LabClock = std::chrono::steady_clock;

// What one direction of a link does to what crosses it. The defaults let
// everything through at once.
struct Impairment {
  // Share of datagrams dropped, 0 to 1 (UDP only).
  double loss = 0;
  // How long everything takes to cross, one way.
  std::chrono::microseconds delay{0};
  // Extra delay, uniform in [0, jitter], drawn per datagram or piece.
  // Datagrams may overtake each other by it; TCP bytes keep their order.
  std::chrono::microseconds jitter{0};
  // Share of datagrams held back by reorder_gap beyond their delay, so that
  // those behind them pass (UDP only).
  double reorder = 0;
  std::chrono::microseconds reorder_gap{std::chrono::milliseconds(5)};
  // Share of datagrams sent twice (UDP only).
  double duplicate = 0;
  // Bytes per second the link carries; 0: no cap.
  std::uint64_t rate = 0;
  // Bytes the capped link holds waiting to be sent: datagrams beyond it
  // are dropped, as a router's full queue drops them; a TCP forwarder
  // stops reading instead.
  std::size_t queue = 256 * 1024;
};

// One direction of a link: when what arrives leaves it. Owned by one
// thread (the lab's loop); portable, so that tests can drive it on a clock
// of their own.
class LabLink {
 public:
  explicit LabLink(std::uint64_t seed) : rng_(seed) {}
  void Set(const Impairment& impairment) { impairment_ = impairment; }
  const Impairment& Get() const { return impairment_; }

  // The times at which the copies of a datagram of `size` bytes that
  // arrives at `now` leave: none when it is lost, two when duplicated.
  // Appended to `out`.
  void Datagram(LabClock::time_point now, std::size_t size, std::vector<LabClock::time_point>& out);
  // When `size` bytes of a byte stream that arrive at `now` leave: never
  // lost or doubled, and never before bytes that came earlier.
  LabClock::time_point Bytes(LabClock::time_point now, std::size_t size);
  // Bytes waiting for the capped link at `now` (0 without a cap).
  std::size_t Backlog(LabClock::time_point now) const;

 private:
  bool chance(double share);
  LabClock::duration jitter();
  // When a piece of `size` bytes arriving at `now` has been put on the
  // capped link (now without a cap).
  LabClock::time_point serialize(LabClock::time_point now, std::size_t size);

  std::mt19937_64 rng_;
  Impairment impairment_;
  LabClock::time_point link_free_{};  // when the capped link has sent all it holds
  LabClock::time_point last_due_{};   // of the last piece of a byte stream
};

// Both directions of a lab: toward the relay ("up") and back ("down").
enum class LabDirection { kUp, kDown };

// How many datagrams (UDP) or bytes (TCP) a lab passed and dropped, per
// direction.
struct LabCounts {
  std::uint64_t up_passed = 0;
  std::uint64_t up_dropped = 0;
  std::uint64_t down_passed = 0;
  std::uint64_t down_dropped = 0;
};

struct LabOptions {
  // Where the lab listens: what the agent is told is the relay.
  std::string listen = "127.0.0.1:0";
  std::uint64_t seed = 1;
};

// UDP between the agent and the relay's QUIC endpoint, as a NAT would carry
// it: each source address that sends to the lab gets a socket of its own
// toward the relay (a flow), whose answers go back to that source.
class UDPLab {
 public:
  // Forwards to `upstream` ("127.0.0.1:7443").
  [[nodiscard]] static Result<std::unique_ptr<UDPLab>> Start(const std::string& upstream,
                                                             LabOptions options = {});
  ~UDPLab();
  UDPLab(const UDPLab&) = delete;
  UDPLab& operator=(const UDPLab&) = delete;

  // "127.0.0.1:<port>": the relay address to give the agent.
  std::string Address() const;
  std::uint16_t Port() const;

  void Set(const Impairment& both);
  void Set(LabDirection direction, const Impairment& impairment);
  // Every datagram, either way, vanishes, those already under way included.
  void SetBlackHole(bool on);
  // While on, the lab's port is closed, so the system answers the agent's
  // datagrams with "port unreachable", as a firewall that rejects UDP
  // does; off, the lab listens on the same port again.
  [[nodiscard]] Result<void> SetReject(bool on);
  // Every flow gets a new socket toward the relay, and the old one is
  // closed: the relay sees the agent's packets come from a new port, as
  // after a NAT's rebinding.
  void Rebind();
  // Sends to `upstream` from now on (a relay restarted on another port).
  [[nodiscard]] Result<void> SetUpstream(const std::string& upstream);
  LabCounts Counts() const;
  // Flows made so far: the sources seen.
  std::size_t Flows() const;

  class Impl;

 private:
  explicit UDPLab(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// TCP between the agent and the relay's WebSocket endpoint: each accepted
// connection is forwarded over a connection of its own to the relay, both
// with Ethernet-sized segments (1460 bytes; loopback's are up to 64 KiB).
// Only delay, jitter and the rate cap apply (TCP itself repairs loss, order
// and duplicates).
class TCPLab {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TCPLab>> Start(const std::string& upstream,
                                                             LabOptions options = {});
  ~TCPLab();
  TCPLab(const TCPLab&) = delete;
  TCPLab& operator=(const TCPLab&) = delete;

  std::string Address() const;
  std::uint16_t Port() const;

  void Set(const Impairment& both);
  void Set(LabDirection direction, const Impairment& impairment);
  // While on, nothing moves: no byte is read, sent or accepted, so both
  // ends wait as on a network that lost every packet; off, what was held
  // flows on.
  void SetBlackHole(bool on);
  // While on, the lab's port is closed: connections are refused. Those
  // already forwarded go on.
  [[nodiscard]] Result<void> SetReject(bool on);
  // Connects new connections to `upstream` from now on.
  [[nodiscard]] Result<void> SetUpstream(const std::string& upstream);
  // Resets every forwarded connection, both ends.
  void CutAll();
  // Connections accepted so far, and those forwarded now.
  std::size_t Accepted() const;
  std::size_t Open() const;
  LabCounts Counts() const;

  class Impl;

 private:
  explicit TCPLab(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vonra::support
