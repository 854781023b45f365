// The server side: one UDP socket and one event-loop thread serving every
// connection that comes to it, routed by connection ID.
#include <gnutls/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "transport/quic/core.h"
#include "transport/quic/quic.h"

namespace vonra::transport {

using quic::Core;

namespace {

constexpr std::size_t kCIDLen = 18;  // the length of the IDs our connections issue
// Batches read before the loop turns to its connections' timers and sends.
constexpr int kBatchesPerTurn = 8;

std::string Key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

class QUICListener::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(int fd, int wake_fd, quic::SockAddr local, TLSServerConfig tls, quic::Credentials creds,
       QUICSettings settings)
      : fd_(fd),
        wake_fd_(wake_fd),
        local_(local),
        tls_(std::move(tls)),
        creds_(std::move(creds)),
        settings_(settings) {}

  ~Impl() {
    close(fd_);
    close(wake_fd_);
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->loop(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    stop_ = true;
    quic::WakeFd(wake_fd_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    std::deque<std::shared_ptr<QUICConnection>> unaccepted;
    {
      std::lock_guard lock(mu_);
      unaccepted.swap(accepted_);
    }
    cv_.notify_all();
  }

  Result<std::shared_ptr<QUICConnection>> Accept(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.WaitFor(cv_, lock, [&] { return !accepted_.empty() || closed_; });
    if (closed_) return Fail(Error(kQUICClosed, "quic: listener closed"));
    if (accepted_.empty()) return Fail(ctx.Err().value_or(Error(kCanceled)));
    auto conn = std::move(accepted_.front());
    accepted_.pop_front();
    return conn;
  }

  void Wake() { quic::WakeFd(wake_fd_); }

  std::atomic<bool> silent_{false};
  quic::SockAddr local_addr() const { return local_; }

 private:
  struct Served {
    std::shared_ptr<Core> core;
    bool announced = false;
  };

  void loop() {
    quic::Receiver receiver;
    while (!stop_) {
      ngtcp2_tstamp expiry = UINT64_MAX;
      for (auto& c : served_)
        expiry = std::min(expiry, c.core->Expiry());
      ngtcp2_tstamp now = quic::Now();
      ngtcp2_tstamp wait = expiry > now ? expiry - now : 0;
      timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                  static_cast<long>(wait % 1'000'000'000)};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ppoll(fds, 2, expiry == UINT64_MAX ? nullptr : &ts, nullptr);
      if (fds[1].revents & POLLIN) quic::DrainWakeFd(wake_fd_);
      if (stop_) break;
      if (fds[0].revents & POLLIN) {
        for (int i = 0; i < kBatchesPerTurn; ++i) {
          auto got = receiver.Receive(fd_);
          if (!got || got->empty()) break;
          if (silent_) continue;  // as if the network dropped them
          route(*got);
        }
      }
      for (auto& c : served_)
        c.core->Run({});
      settle();
    }
    for (auto& c : served_)
      c.core->Abort(Error("quic: listener closed"));
    served_.clear();
    by_cid_.clear();
  }

  // Hands each datagram to its connection, starting connections for new
  // client Initials.
  void route(std::span<const quic::Datagram> packets) {
    std::unordered_map<Core*, std::vector<quic::Datagram>> groups;
    std::vector<std::shared_ptr<Core>> order;
    for (const auto& p : packets) {
      ngtcp2_version_cid vc{};
      int rv = ngtcp2_pkt_decode_version_cid(&vc, p.data, p.len, kCIDLen);
      if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        negotiateVersion(vc, *p.from);
        continue;
      }
      if (rv != 0) continue;
      std::shared_ptr<Core> core;
      if (auto it = by_cid_.find(Key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        core = it->second;
      } else {
        core = accept(p);
        if (!core) continue;
      }
      auto& group = groups[core.get()];
      if (group.empty()) order.push_back(core);
      group.push_back(p);
    }
    for (auto& core : order)
      core->Run(groups[core.get()]);
  }

  std::shared_ptr<Core> accept(const quic::Datagram& p) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, p.data, p.len) != 0) return nullptr;  // not a client's first packet
    auto session = quic::MakeServerSession(creds_, tls_.alpn);
    if (!session) return nullptr;
    auto holder = std::make_shared<std::weak_ptr<Core>>();
    quic::CoreOptions options;
    options.fd = fd_;
    options.local = local_;
    options.remote = *p.from;
    options.settings = settings_;
    options.creds = creds_;
    options.tls = std::move(*session);
    options.wake = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Wake();
    };
    options.add_cid = [this, holder](const ngtcp2_cid& cid) {
      if (auto core = holder->lock()) by_cid_[Key(cid.data, cid.datalen)] = core;
    };
    options.remove_cid = [this](const ngtcp2_cid& cid) {
      by_cid_.erase(Key(cid.data, cid.datalen));
    };
    auto core = Core::NewServer(std::move(options), hd);
    if (!core) return nullptr;
    *holder = *core;
    by_cid_[Key(hd.dcid.data, hd.dcid.datalen)] = *core;
    by_cid_[Key((*core)->SourceCID().data, (*core)->SourceCID().datalen)] = *core;
    served_.push_back({*core});
    return *core;
  }

  void negotiateVersion(const ngtcp2_version_cid& vc, const quic::SockAddr& to) {
    std::uint8_t buf[1280];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) sendto(fd_, buf, static_cast<std::size_t>(n), 0, to.get(), to.len);
  }

  // Announces connections whose handshake completed and forgets ended ones.
  void settle() {
    std::vector<std::shared_ptr<QUICConnection>> ready;
    for (auto& c : served_) {
      if (!c.announced && c.core->Established()) {
        c.announced = true;
        ready.push_back(std::make_shared<QUICConnection>(c.core));
      }
    }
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

  const int fd_;
  const int wake_fd_;
  const quic::SockAddr local_;
  const TLSServerConfig tls_;
  const quic::Credentials creds_;
  const QUICSettings settings_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // The loop thread's own.
  std::vector<Served> served_;
  std::unordered_map<std::string, std::shared_ptr<Core>> by_cid_;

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
  if (tls.alpn.empty()) return fail(Error("no application protocols"));
  auto fd = quic::OpenUDP(bind_to->storage.ss_family, &*bind_to, nullptr);
  if (!fd) return fail(fd.error());
  auto local = quic::LocalAddress(*fd);
  auto wake_fd = quic::OpenWakeFd();
  if (!local || !wake_fd) {
    close(*fd);
    if (wake_fd) close(*wake_fd);
    return fail(!local ? local.error() : wake_fd.error());
  }
  auto impl = std::make_shared<Impl>(*fd, *wake_fd, *local, tls, *creds, settings);
  impl->Start();
  return std::unique_ptr<QUICListener>(new QUICListener(std::move(impl)));
}

QUICListener::QUICListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

QUICListener::~QUICListener() {
  impl_->Stop();
}

Result<std::shared_ptr<QUICConnection>> QUICListener::Accept(const Context& ctx) {
  return impl_->Accept(ctx);
}

std::string QUICListener::Address() const {
  return quic::FormatAddress(impl_->local_addr());
}

void QUICListener::SetSilent(bool silent) {
  impl_->silent_ = silent;
}

void QUICListener::Close() {
  impl_->Stop();
}

}  // namespace vonra::transport
