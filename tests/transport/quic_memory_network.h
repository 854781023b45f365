// Two QUIC protocol cores, a client's and a server's, joined by a network in
// memory that the test controls: it loses, duplicates, delays and reorders
// packets, or drops them all.
//
// One thread plays both event loops on a virtual clock: it delivers the
// packets that are due, runs the cores whose timers have expired or whose
// application threads asked for it, and then — once those threads have had a
// moment to act — moves the clock on to the next delivery, timer or end of
// a test's Sleep. Loss
// recovery, keep-alives and idle time-outs therefore take as long as the
// protocol says in virtual time, and milliseconds in real time. The cores
// take their time from the driver (Run's `now`), so nothing else is needed.
//
//   MemoryNetwork net({.loss = 0.1, .jitter = 5ms});
//   ASSERT_TRUE(net.Start(pki.Client(), pki.Server(), AgentSettings(), AgentSettings()));
//   auto stream = net.Client().Open(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "transport/quic/connection_core.h"
#include "transport/quic/quic.h"

namespace vonra::transport::testing {

using namespace std::chrono_literals;

struct NetworkFaults {
  double loss = 0;       // each packet is dropped with this chance
  double duplicate = 0;  // each packet that gets through arrives twice with this chance
  std::chrono::nanoseconds delay = 10ms;  // one way
  std::chrono::nanoseconds jitter = 0ns;  // up to this much more per packet: reorders them
  bool black_hole = false;                // every packet is dropped
};

class MemoryNetwork {
 public:
  enum Side { kClient = 0, kServer = 1 };

  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
  };

  // `watchdog` bounds the whole run in real time: past it, both connections
  // are aborted (so that blocked calls fail instead of hanging the test).
  // Generous: a lossy megabyte under a sanitizer, or under Wine on a busy
  // machine, takes tens of seconds; only a hang should reach it.
  explicit MemoryNetwork(NetworkFaults faults, std::uint64_t seed = 1,
                         std::chrono::seconds watchdog = 120s);
  ~MemoryNetwork();  // aborts both connections and stops the driver
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  // Makes the client connection and starts driving; the server connection
  // starts from the first client packet that reaches it, as a listener's
  // does.
  [[nodiscard]] Result<void> Start(const TLSClientConfig& client, const TLSServerConfig& server,
                                   const QUICSettings& client_settings,
                                   const QUICSettings& server_settings);

  quic::QUICConnectionCore& Client() { return *client_.core; }
  // The server connection, once a client packet has started it (nullptr
  // when it has not by the end of ctx).
  std::shared_ptr<quic::QUICConnectionCore> Server(const Context& ctx);

  void SetFaults(const NetworkFaults& faults);
  // While held, the clock moves only to deliver packets in flight; timers
  // wait. A test that must act before a timer can fire (an idle time-out
  // without keep-alives) holds it while it does: its thread may not run
  // before the driver would otherwise have moved on.
  void HoldTimers(bool hold);
  Counts Stats();

  // Virtual time since the network was made.
  std::chrono::nanoseconds Now() const;
  // Waits until the virtual clock has moved `d` on; false when ctx ends or
  // the watchdog fired first.
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx);
  // When the side's connection ended, in virtual time since the network was
  // made; nothing while it goes on.
  std::optional<std::chrono::nanoseconds> FinishedAt(Side side);
  // When a packet last reached the side, in virtual time since the network
  // was made.
  std::chrono::nanoseconds LastDeliveryTo(Side side);
  bool WatchdogFired() const { return watchdog_fired_; }

  // Ends both connections at once (blocked calls fail).
  void AbortAll();

 private:
  struct Endpoint final : quic::PacketSink {
    MemoryNetwork* net = nullptr;
    Side side = kClient;
    quic::Address address;
    std::shared_ptr<quic::QUICConnectionCore> core;
    void Send(const quic::PacketBatch& batch) override { net->transmit(side, batch); }
  };
  struct InFlight {
    Side to;
    std::vector<std::uint8_t> bytes;
  };

  void drive();
  bool deliverDue();
  bool runDue();
  void startServer(const quic::Datagram& first);
  quic::Timestamp nextEvent();
  bool waitForWake(std::chrono::microseconds d);
  void wake();
  void transmit(Side from, const quic::PacketBatch& batch);
  void setNow(quic::Timestamp t);
  std::shared_ptr<quic::QUICConnectionCore> serverCore();

  const quic::Timestamp start_;
  const std::chrono::steady_clock::time_point watchdog_;
  std::atomic<quic::Timestamp> now_;
  std::atomic<bool> watchdog_fired_{false};

  // The driver's own.
  Endpoint client_;
  Endpoint server_;
  std::map<std::pair<quic::Timestamp, std::uint64_t>, InFlight> in_flight_;
  std::uint64_t sequence_ = 0;
  std::mt19937_64 rng_;
  quic::Credentials server_creds_;
  std::vector<std::string> server_alpn_;
  QUICSettings server_settings_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // wakes, clock moves, the server's start
  NetworkFaults faults_;
  Counts counts_;
  bool woken_ = false;
  bool stop_ = false;
  bool hold_timers_ = false;
  // What Sleep waits for: the clock moves on to it even when nothing else
  // is due any more (both connections have ended).
  std::multiset<quic::Timestamp> sleepers_;
  std::shared_ptr<quic::QUICConnectionCore> server_core_;  // for other threads
  std::optional<quic::Timestamp> finished_at_[2];
  quic::Timestamp last_delivery_[2] = {};
  std::thread driver_;
};

}  // namespace vonra::transport::testing
