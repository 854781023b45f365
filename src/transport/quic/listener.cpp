// The server side: one UDP socket and one event-loop thread serving every
// connection that comes to it, routed by connection ID.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "transport/quic/connection_core.h"
#include "transport/quic/quic.h"
#include "transport/quic/udp.h"

namespace vonra::transport {

using quic::QUICConnectionCore;

namespace {

constexpr std::size_t kCIDLen = 18;  // the length of the IDs our connections issue
// Batches read before the loop turns to its connections' timers and sends.
constexpr int kBatchesPerTurn = 8;

// Copies the ID bytes verbatim into a string so it can key by_cid_; zero bytes are kept because
// the length is passed explicitly.
std::string Key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// Shared so that the loop thread can hold it alive and the connections' wake closures can find it
// through a weak pointer.
class QUICListener::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::unique_ptr<quic::UDPSocket> socket, TLSServerConfig tls, quic::Credentials creds,
       QUICSettings settings)
      : socket_(std::move(socket)),
        tls_(std::move(tls)),
        creds_(std::move(creds)),
        settings_(settings) {}

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->loop(); });
  }

  // Idempotent: closed_ is set once under mu_, and every later call returns at once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // stop_ is set before the socket is woken, so the loop's Wait returns and the loop sees the
    // flag and exits.
    stop_ = true;
    socket_->Wake();
    if (thread_.joinable()) {
      // When Stop runs on the loop thread itself, joining would wait on itself forever; detaching
      // is enough, because the thread's captured shared_ptr keeps Impl alive until loop returns.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    // Connections that were never accepted are moved out under the lock and released only when
    // this deque goes out of scope, after mu_ is dropped.
    std::deque<std::shared_ptr<QUICConnection>> unaccepted;
    {
      std::lock_guard lock(mu_);
      unaccepted.swap(accepted_);
    }
    // Wakes Accept waiters, which then see closed_ and fail.
    cv_.notify_all();
  }

  Result<std::shared_ptr<QUICConnection>> Accept(const Context& ctx) {
    std::unique_lock lock(mu_);
    // Returns when a connection is queued, the listener closes or ctx ends; closed_ is checked
    // first, and an empty queue after that means ctx ended.
    ctx.WaitFor(cv_, lock, [&] { return !accepted_.empty() || closed_; });
    if (closed_) return Fail(Error(kQUICClosed, "quic: listener closed"));
    if (accepted_.empty()) return Fail(ctx.Err().value_or(Error(kCanceled)));
    auto conn = std::move(accepted_.front());
    accepted_.pop_front();
    return conn;
  }

  void Wake() { socket_->Wake(); }

  std::atomic<bool> silent_{false};
  const quic::Address& local_addr() const { return socket_->LocalAddress(); }

 private:
  struct Served {
    std::shared_ptr<QUICConnectionCore> core;
    bool announced = false;
  };

  void loop() {
    while (!stop_) {
      // The earliest timer over all connections, or kNever with none, so Wait blocks until a
      // datagram arrives or Wake is called.
      quic::Timestamp expiry = quic::kNever;
      for (auto& c : served_)
        expiry = std::min(expiry, c.core->Expiry());
      bool readable = socket_->Wait(expiry);
      if (stop_) break;
      if (readable) {
        // Caps the receive batches per turn, so a flood of datagrams cannot starve the
        // connections' timers and sends.
        for (int i = 0; i < kBatchesPerTurn; ++i) {
          auto got = socket_->Receive();
          if (!got || got->empty()) break;
          // Datagrams are still read while silent, so the socket keeps draining.
          if (silent_) continue;  // as if the network dropped them
          route(*got);
        }
      }
      // An empty Run gives each connection, including those just fed by route, its expired timers,
      // queued requests and pending sends.
      for (auto& c : served_)
        c.core->Run({}, quic::SteadyNow(), *socket_);
      settle();
    }
    // After a stop, every connection ends without sending a close, and all routes are dropped.
    for (auto& c : served_)
      c.core->Abort(Error("quic: listener closed"));
    served_.clear();
    by_cid_.clear();
  }

  // Hands each datagram to its connection, starting connections for new
  // client Initials.
  void route(std::span<const quic::Datagram> packets) {
    // Groups datagrams per connection so each Run gets its whole share at once; order keeps the
    // connections in first-seen order.
    std::unordered_map<QUICConnectionCore*, std::vector<quic::Datagram>> groups;
    std::vector<std::shared_ptr<QUICConnectionCore>> order;
    for (const auto& p : packets) {
      ngtcp2_version_cid vc{};
      // kCIDLen lets ngtcp2 find the destination ID in short-header packets, which carry no
      // length; an unsupported version gets a Version Negotiation reply, and any other decode
      // error drops the datagram.
      int rv = ngtcp2_pkt_decode_version_cid(&vc, p.data, p.len, kCIDLen);
      if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        negotiateVersion(vc, *p.from);
        continue;
      }
      if (rv != 0) continue;
      std::shared_ptr<QUICConnectionCore> core;
      std::string dcid = Key(vc.dcid, vc.dcidlen);
      if (auto it = by_cid_.find(dcid); it != by_cid_.end()) {
        core = it->second;
      } else {
        // An unknown destination ID may start a new connection; if it can't, the datagram is
        // dropped.
        core = accept(p, dcid);
        if (!core) continue;
      }
      auto& group = groups[core.get()];
      // The group is empty only on the first datagram for this connection in the batch.
      if (group.empty()) order.push_back(core);
      group.push_back(p);
    }
    for (auto& core : order)
      core->Run(groups[core.get()], quic::SteadyNow(), *socket_);
  }

  // A new connection for the client's first packet `p`, which names `dcid`
  // (the client repeats it until it learns our own ID).
  std::shared_ptr<QUICConnectionCore> accept(const quic::Datagram& p, const std::string& dcid) {
    // Only datagrams that can start a connection create one; anything else naming an unknown ID is
    // ignored.
    if (!QUICConnectionCore::StartsConnection(p)) return nullptr;
    auto session = quic::MakeServerSession(creds_, tls_.alpn);
    if (!session) return nullptr;
    // Filled in only after NewServer returns; the add_cid closure stores a weak pointer so the
    // connection does not own itself through its options.
    auto holder = std::make_shared<std::weak_ptr<QUICConnectionCore>>();
    quic::CoreOptions options;
    options.local = socket_->LocalAddress();
    options.remote = *p.from;
    options.settings = settings_;
    options.creds = creds_;
    options.tls = std::move(*session);
    // Holds only a weak reference, so a connection's wake closure does not keep the listener
    // alive.
    options.wake = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Wake();
    };
    options.add_cid = [this, holder](std::string_view cid) {
      if (auto core = holder->lock()) by_cid_[std::string(cid)] = core;
    };
    options.remove_cid = [this](std::string_view cid) { by_cid_.erase(std::string(cid)); };
    auto core = QUICConnectionCore::NewServer(std::move(options), p, quic::SteadyNow());
    if (!core) return nullptr;
    *holder = *core;
    // The client keeps sending to the ID it chose until it learns ours, so both IDs route here.
    by_cid_[dcid] = *core;
    by_cid_[(*core)->SourceCID()] = *core;
    served_.push_back({*core});
    return *core;
  }

  void negotiateVersion(const ngtcp2_version_cid& vc, const quic::Address& to) {
    std::uint8_t buf[1280];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    // A random value for the packet's unused bits.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    // The IDs are swapped: the reply goes to the client's source ID and comes from its destination
    // ID.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n <= 0) return;
    std::uint16_t size = static_cast<std::uint16_t>(n);
    // One datagram of n bytes, sent as a single segment.
    socket_->Send({&to, {buf, static_cast<std::size_t>(n)}, {&size, 1}});
  }

  // Announces connections whose handshake completed and forgets ended ones.
  void settle() {
    std::vector<std::shared_ptr<QUICConnection>> ready;
    for (auto& c : served_) {
      // announced ensures each connection is queued for Accept at most once.
      if (!c.announced && c.core->Established()) {
        c.announced = true;
        ready.push_back(std::make_shared<QUICConnection>(c.core));
      }
    }
    // Finished connections leave served_, and each of their by_cid_ entries is found by a full
    // scan of the map.
    std::erase_if(served_, [&](const Served& c) {
      if (!c.core->Finished()) return false;
      std::erase_if(by_cid_, [&](const auto& entry) { return entry.second == c.core; });
      return true;
    });
    if (ready.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (auto& conn : ready)
        accepted_.push_back(std::move(conn));
    }
    cv_.notify_all();
  }

  const std::unique_ptr<quic::UDPSocket> socket_;
  const TLSServerConfig tls_;
  const quic::Credentials creds_;
  const QUICSettings settings_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // The loop thread's own.
  std::vector<Served> served_;
  std::unordered_map<std::string, std::shared_ptr<QUICConnectionCore>> by_cid_;

  // mu_ guards accepted_ and closed_, the state shared with Accept and Stop.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<QUICConnection>> accepted_;
  bool closed_ = false;
};

Result<std::unique_ptr<QUICListener>> QUICListener::Listen(std::string_view address,
                                                           const TLSServerConfig& tls,
                                                           const QUICSettings& settings) {
  auto fail = [&](const Error& e) { return Fail(Wrap(fmt::format("quic listen {}", address), e)); };
  auto host_port = quic::SplitHostPort(address);
  if (!host_port) return fail(host_port.error());
  auto bind_to = quic::Resolve(host_port->first, host_port->second);
  if (!bind_to) return fail(bind_to.error());
  auto creds = quic::MakeCredentials(tls.chain_der, tls.key_der, tls.client_roots_der);
  if (!creds) return fail(creds.error());
  // Listening is refused when no application protocol is configured.
  if (tls.alpn.empty()) return fail(Error("no application protocols"));
  auto socket = quic::UDPSocket::Open(&*bind_to, nullptr);
  if (!socket) return fail(socket.error());
  auto impl = std::make_shared<Impl>(std::move(*socket), tls, *creds, settings);
  // The loop thread starts before the listener is returned, so datagrams are served at once.
  impl->Start();
  return std::unique_ptr<QUICListener>(new QUICListener(std::move(impl)));
}

QUICListener::QUICListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the loop and, except when called on the loop thread, waits for it to finish.
QUICListener::~QUICListener() {
  impl_->Stop();
}

Result<std::shared_ptr<QUICConnection>> QUICListener::Accept(const Context& ctx) {
  return impl_->Accept(ctx);
}

std::string QUICListener::Address() const {
  return quic::FormatAddress(impl_->local_addr());
}

// While silent, incoming datagrams are read and discarded, as if the network lost them.
void QUICListener::SetSilent(bool silent) {
  impl_->silent_ = silent;
}

void QUICListener::Close() {
  impl_->Stop();
}

}  // namespace vonra::transport
