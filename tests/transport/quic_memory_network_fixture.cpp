/*
 * Runs two QUIC connection cores on one driver thread against a virtual clock. Packets a core
 * sends go through transmit, which applies the configured faults and files each surviving copy in
 * in_flight_ under its arrival time. The drive loop delivers the packets that are due, runs the
 * cores whose timers have expired, briefly waits for application threads to act, and then moves
 * the clock to the next arrival, timer or Sleep target. The server core is made only from the
 * first client packet that starts a connection. Other threads reach shared state under mu_, and
 * cv_ wakes them when the clock moves, the server starts or the watchdog fires.
 */
#include <gtest/gtest.h>

#include "transport/quic/udp.h"
#include "transport/quic_memory_network.h"

namespace vonra::transport::testing {
namespace {

// How long the driver lets the application's threads act before it moves
// the clock on. Long enough for a thread that was just woken to queue its
// next write or read; a thread that misses it only acts a little later in
// virtual time.
constexpr std::chrono::microseconds kQuiet{100};
// Runs at one virtual instant before the clock is nudged on: a core that
// keeps asking to run at once would otherwise hold the clock still for ever.
constexpr int kRunsPerInstant = 10'000;
// Timestamps count nanoseconds, so 1'000 moves the clock by 1 µs.
constexpr quic::Timestamp kNudge = 1'000;  // 1 µs

// A failed resolve is recorded but returns an empty Address, so construction still completes.
quic::Address mustResolve(const char* host, const char* port) {
  auto a = quic::Resolve(host, port);
  if (!a) ADD_FAILURE() << a.error().Message();
  return a.value_or(quic::Address{});
}

}  // namespace

// now_ starts equal to start_, so Now() is zero until the driver moves the clock.
MemoryNetwork::MemoryNetwork(NetworkFaults faults, std::uint64_t seed,
                             std::chrono::seconds watchdog)
    : start_(quic::SteadyNow()),  // any origin will do; this one is unlike 0
      watchdog_(std::chrono::steady_clock::now() + watchdog),
      now_(start_),
      rng_(seed),
      faults_(faults) {
  client_.net = this;
  client_.side = kClient;
  // No socket is opened for these addresses: they only label packets. transmit checks each
  // destination against them, and deliverDue stamps them as the sender.
  client_.address = mustResolve("127.0.0.1", "50000");
  server_.net = this;
  server_.side = kServer;
  server_.address = mustResolve("127.0.0.1", "7443");
}

MemoryNetwork::~MemoryNetwork() {
  {
    std::lock_guard lock(mu_);
    // The driver is stopped and joined before AbortAll, so it is no longer running the cores while
    // they are aborted.
    stop_ = true;
  }
  cv_.notify_all();
  if (driver_.joinable()) driver_.join();
  AbortAll();
}

Result<void> MemoryNetwork::Start(const TLSClientConfig& client, const TLSServerConfig& server,
                                  const QUICSettings& client_settings,
                                  const QUICSettings& server_settings) {
  auto client_creds = quic::MakeCredentials(client.chain_der, client.key_der, client.roots_der);
  if (!client_creds) return Fail(client_creds.error());
  auto session = quic::MakeClientSession(*client_creds, "localhost", client.alpn);
  if (!session) return Fail(session.error());
  auto server_creds =
      quic::MakeCredentials(server.chain_der, server.key_der, server.client_roots_der);
  if (!server_creds) return Fail(server_creds.error());
  // The server's credentials, ALPN and settings are kept for startServer, which runs later on the
  // driver thread.
  server_creds_ = *server_creds;
  server_alpn_ = server.alpn;
  server_settings_ = server_settings;

  quic::CoreOptions options;
  options.local = client_.address;
  options.remote = server_.address;
  options.settings = client_settings;
  options.creds = *client_creds;
  options.tls = std::move(*session);
  options.wake = [this] { wake(); };
  auto core = quic::QUICConnectionCore::NewClient(std::move(options), now_);
  if (!core) return Fail(core.error());
  client_.core = *core;
  // The driver starts only once the client core exists, because its first pass runs that core.
  driver_ = std::thread([this] { drive(); });
  return Ok();
}

std::shared_ptr<quic::QUICConnectionCore> MemoryNetwork::Server(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Returns nullptr when ctx ends before a client packet has started the server, and returns early
  // if the watchdog has fired.
  ctx.WaitFor(cv_, lock, [&] { return server_core_ != nullptr || watchdog_fired_; });
  return server_core_;
}

void MemoryNetwork::SetFaults(const NetworkFaults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

void MemoryNetwork::HoldTimers(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_timers_ = hold;
  }
  cv_.notify_all();
}

MemoryNetwork::Counts MemoryNetwork::Stats() {
  std::lock_guard lock(mu_);
  return counts_;
}

std::chrono::nanoseconds MemoryNetwork::Now() const {
  return std::chrono::nanoseconds(now_.load() - start_);
}

bool MemoryNetwork::Sleep(std::chrono::nanoseconds d, const Context& ctx) {
  // Starting at virtual 2ms with d of 5ms, until is 7ms. Registering it in sleepers_ lets
  // nextEvent move the clock there even when nothing else is pending.
  const quic::Timestamp until = now_.load() + static_cast<quic::Timestamp>(d.count());
  std::unique_lock lock(mu_);
  auto sleeper = sleepers_.insert(until);
  ctx.WaitFor(cv_, lock, [&] { return now_.load() >= until || watchdog_fired_; });
  sleepers_.erase(sleeper);
  // Returns false when the watchdog ended the wait, even if the clock also passed until.
  return now_.load() >= until && !watchdog_fired_;
}

std::optional<std::chrono::nanoseconds> MemoryNetwork::FinishedAt(Side side) {
  std::lock_guard lock(mu_);
  if (!finished_at_[side]) return std::nullopt;
  return std::chrono::nanoseconds(*finished_at_[side] - start_);
}

std::chrono::nanoseconds MemoryNetwork::LastDeliveryTo(Side side) {
  std::lock_guard lock(mu_);
  return std::chrono::nanoseconds(last_delivery_[side] - start_);
}

void MemoryNetwork::AbortAll() {
  if (client_.core) client_.core->Abort(Error("aborted by the test's network"));
  if (auto server = serverCore()) server->Abort(Error("aborted by the test's network"));
}

std::shared_ptr<quic::QUICConnectionCore> MemoryNetwork::serverCore() {
  std::lock_guard lock(mu_);
  return server_core_;
}

// ------------------------------------------------------------- the driver

void MemoryNetwork::drive() {
  int runs_at_this_instant = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    // Past the real-time limit, both cores are aborted and waiters in Server and Sleep are
    // released.
    if (!watchdog_fired_ && std::chrono::steady_clock::now() > watchdog_) {
      ADD_FAILURE() << "the in-memory network's watchdog fired at virtual "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(Now()).count()
                    << " ms";
      AbortAll();
      {
        std::lock_guard lock(mu_);
        watchdog_fired_ = true;
      }
      cv_.notify_all();
    }
    bool worked = deliverDue();
    // runDue is written first so that it runs even when packets were delivered.
    worked = runDue() || worked;
    if (worked) {
      // After 10'000 busy passes at one instant, the clock is nudged 1 µs on, so a core asking to
      // run again at once cannot stall virtual time.
      if (++runs_at_this_instant == kRunsPerInstant) {
        runs_at_this_instant = 0;
        setNow(now_ + kNudge);
      }
      continue;
    }
    runs_at_this_instant = 0;
    quic::Timestamp next = nextEvent();
    // The application's threads act at this instant before the clock moves.
    if (waitForWake(next == quic::kNever ? std::chrono::microseconds(5000) : kQuiet)) continue;
    // A next event at or before now needs no move; the following pass handles it.
    if (next != quic::kNever && next > now_) setNow(next);
  }
}

bool MemoryNetwork::deliverDue() {
  std::vector<InFlight> due;
  // Keys order packets by arrival time and then by send sequence, so packets due at the same
  // instant keep the order they were sent in.
  while (!in_flight_.empty() && in_flight_.begin()->first.first <= now_) {
    due.push_back(std::move(in_flight_.begin()->second));
    in_flight_.erase(in_flight_.begin());
  }
  if (due.empty()) return false;
  for (Endpoint* to : {&server_, &client_}) {
    const Endpoint& from = to == &server_ ? client_ : server_;
    std::vector<quic::Datagram> batch;
    for (const InFlight& p : due) {
      if (p.to != to->side) continue;
      // The datagram points into due's buffers, which live until this function returns and so
      // outlast Run.
      quic::Datagram d{p.bytes.data(), p.bytes.size(), &from.address};
      if (to->core == nullptr) {
        // The server starts from a client's first packet; what comes
        // before it is dropped, as a listener drops it.
        if (to != &server_ || !quic::QUICConnectionCore::StartsConnection(d)) continue;
        startServer(d);
        // If the server could not be made, the packet is dropped, and the next packet that starts
        // a connection tries again.
        if (to->core == nullptr) continue;
      }
      batch.push_back(d);
    }
    if (batch.empty()) continue;
    {
      std::lock_guard lock(mu_);
      last_delivery_[to->side] = now_;
    }
    // Each side gets one Run with all of its due packets, the server before the client.
    to->core->Run(batch, now_, *to);
  }
  return true;
}

void MemoryNetwork::startServer(const quic::Datagram& first) {
  auto session = quic::MakeServerSession(server_creds_, server_alpn_);
  if (!session) {
    ADD_FAILURE() << session.error().Message();
    return;
  }
  quic::CoreOptions options;
  options.local = server_.address;
  // The server's peer is whoever sent the first packet, which is the client's address.
  options.remote = *first.from;
  options.settings = server_settings_;
  options.creds = server_creds_;
  options.tls = std::move(*session);
  options.wake = [this] { wake(); };
  auto core = quic::QUICConnectionCore::NewServer(std::move(options), first, now_);
  if (!core) {
    ADD_FAILURE() << core.error().Message();
    return;
  }
  server_.core = *core;
  {
    std::lock_guard lock(mu_);
    // The driver keeps its own pointer in server_, and the copy under mu_ is for other threads;
    // the notify wakes Server().
    server_core_ = *core;
  }
  cv_.notify_all();
}

bool MemoryNetwork::runDue() {
  bool ran = false;
  for (Endpoint* e : {&client_, &server_}) {
    if (e->core == nullptr) continue;
    // An expired core runs with no packets so that it can handle its timers.
    if (e->core->Expiry() <= now_) {
      e->core->Run({}, now_, *e);
      ran = true;
    }
    if (e->core->Finished()) {
      std::lock_guard lock(mu_);
      // Only the first time a core is seen finished is recorded, so FinishedAt does not drift
      // later.
      if (!finished_at_[e->side]) finished_at_[e->side] = now_.load();
    }
  }
  return ran;
}

quic::Timestamp MemoryNetwork::nextEvent() {
  quic::Timestamp next = quic::kNever;
  if (!in_flight_.empty()) next = in_flight_.begin()->first.first;
  {
    // Not held while asking the cores: they call wake() with their own
    // lock held.
    std::lock_guard lock(mu_);
    // While timers are held, only arrivals count, and Sleep targets and core expiries are ignored.
    if (hold_timers_) return next;
    if (!sleepers_.empty()) next = std::min(next, *sleepers_.begin());
  }
  for (Endpoint* e : {&client_, &server_}) {
    if (e->core != nullptr) next = std::min(next, e->core->Expiry());
  }
  return next;
}

bool MemoryNetwork::waitForWake(std::chrono::microseconds d) {
  std::unique_lock lock(mu_);
  // Returns true on stop_ as well, so the driver goes round again and leaves at its stop check.
  bool woken = cv_.wait_for(lock, d, [&] { return woken_ || stop_; });
  woken_ = false;
  return woken;
}

// Called by the cores with their lock held: it only flags the driver.
void MemoryNetwork::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void MemoryNetwork::setNow(quic::Timestamp t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The notify lets Sleep waiters check the new time.
  cv_.notify_all();
}

void MemoryNetwork::transmit(Side from, const quic::PacketBatch& batch) {
  const Endpoint& peer = from == kClient ? server_ : client_;
  EXPECT_TRUE(*batch.to == peer.address) << "a packet to " << quic::FormatAddress(*batch.to);
  std::lock_guard lock(mu_);
  std::uniform_real_distribution<double> chance(0, 1);
  std::size_t at = 0;
  // The batch is one buffer split by sizes: sizes of 1200 and 300 give bytes 0 to 1199 and 1200 to
  // 1499.
  for (std::uint16_t size : batch.sizes) {
    std::vector<std::uint8_t> bytes(batch.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    batch.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    ++counts_.sent;
    // A non-black-hole packet takes two draws from rng_, one for loss and one for duplication, so
    // the same seed and the same sends always meet the same fates.
    if (faults_.black_hole || chance(rng_) < faults_.loss) {
      ++counts_.lost;
      continue;
    }
    int copies = chance(rng_) < faults_.duplicate ? 2 : 1;
    counts_.duplicated += static_cast<std::uint64_t>(copies - 1);
    for (int i = 0; i < copies; ++i) {
      auto jitter = static_cast<quic::Timestamp>(faults_.jitter.count());
      // With a 10ms delay and 5ms jitter, each copy arrives between now+10ms and just under
      // now+15ms. Copies of one packet may arrive in either order, and sequence_ keeps their keys
      // distinct.
      quic::Timestamp when = now_ + static_cast<quic::Timestamp>(faults_.delay.count()) +
                             (jitter > 0 ? rng_() % jitter : 0);
      in_flight_[{when, sequence_++}] = InFlight{peer.side, bytes};
    }
  }
}

}  // namespace vonra::transport::testing
