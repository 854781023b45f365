// The UDP lab: one socket the agent sends to, one socket per flow toward the
// relay, and a queue of datagrams ordered by when they are due to leave.
#include <poll.h>

#include <atomic>
#include <queue>
#include <vector>

#include "support/net_lab.h"
#include "support/net_lab_loop_posix.h"

namespace vonra::support {
namespace {

// Large buffers keep a burst on loopback from being dropped by the system
// rather than by the lab.
constexpr int kSocketBuffer = 4 << 20;
// Datagrams read from one socket per turn before the others get theirs.
constexpr int kReadsPerTurn = 256;

Result<int> udpSocket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(lab::SysError("socket"));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  return fd;
}

}  // namespace

class UDPLab::Impl : public lab::Loop {
 public:
  Impl(lab::SockAddr listen, lab::SockAddr upstream, std::uint64_t seed)
      : listen_(listen), upstream_(upstream), up_(seed), down_(seed ^ 0x9e3779b97f4a7c15ull) {}
  ~Impl() override {
    Stop();
    if (front_ >= 0) ::close(front_);
    for (auto& f : flows_)
      ::close(f->fd);
  }

  Result<void> Open() {
    auto fd = udpSocket(listen_.family());
    if (!fd) return Fail(fd.error());
    if (::bind(*fd, listen_.get(), listen_.len) != 0) {
      auto err = lab::SysError("bind");
      ::close(*fd);
      return Fail(err);
    }
    front_ = *fd;
    // Reopening after a rejection takes the same port again.
    listen_ = lab::WithPort(listen_, lab::LocalPort(front_));
    port_ = lab::LocalPort(front_);
    return Ok();
  }

  void Run() {
    Start([this] { turn(); });
  }

  std::string host_;  // of the listening address
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> up_passed_{0}, up_dropped_{0}, down_passed_{0}, down_dropped_{0};
  std::atomic<std::size_t> flow_count_{0};

  // The loop's own from here on: touched only in turns and in posted
  // commands.
  lab::SockAddr listen_;
  lab::SockAddr upstream_;
  LabLink up_;
  LabLink down_;
  bool black_hole_ = false;
  int front_ = -1;

  struct Flow {
    lab::SockAddr client;
    int fd = -1;  // toward the relay
  };
  std::vector<std::unique_ptr<Flow>> flows_;

  Result<void> Rebind() {
    for (auto& f : flows_) {
      auto fd = udpSocket(upstream_.family());
      if (!fd) return Fail(fd.error());
      ::close(f->fd);
      f->fd = *fd;
    }
    return Ok();
  }

  void Close() {
    if (front_ >= 0) ::close(front_);
    front_ = -1;
  }

 private:
  struct Packet {
    LabClock::time_point due;
    std::uint64_t seq;
    LabDirection direction;
    Flow* flow;
    std::string data;
    bool operator>(const Packet& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void turn() {
    RunCommands();
    std::vector<pollfd> fds;
    fds.push_back({WakeFd(), POLLIN, 0});
    if (front_ >= 0) fds.push_back({front_, POLLIN, 0});
    for (auto& f : flows_)
      fds.push_back({f->fd, POLLIN, 0});
    timespec ts{};
    timespec* timeout = nullptr;
    if (!queue_.empty()) {
      auto wait = queue_.top().due - LabClock::now();
      if (wait < LabClock::duration::zero()) wait = LabClock::duration::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      timeout = &ts;
    }
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) return;
    RunCommands();  // a command may have closed or replaced sockets
    for (const pollfd& p : fds) {
      if (p.fd == WakeFd() || (p.revents & (POLLIN | POLLERR)) == 0) continue;
      if (p.fd == front_) {
        readFront();
      } else {
        for (auto& f : flows_)
          if (f->fd == p.fd) readFlow(*f);
      }
    }
    sendDue();
  }

  Flow* flowFor(const lab::SockAddr& client) {
    for (auto& f : flows_)
      if (f->client == client) return f.get();
    auto fd = udpSocket(upstream_.family());
    if (!fd) return nullptr;
    flows_.push_back(std::make_unique<Flow>(Flow{client, *fd}));
    ++flow_count_;
    return flows_.back().get();
  }

  void admit(LabDirection direction, Flow* flow, const char* data, std::size_t len) {
    auto& dropped = direction == LabDirection::kUp ? up_dropped_ : down_dropped_;
    if (black_hole_) {
      ++dropped;
      return;
    }
    dues_.clear();
    (direction == LabDirection::kUp ? up_ : down_).Datagram(LabClock::now(), len, dues_);
    if (dues_.empty()) {
      ++dropped;
      return;
    }
    for (auto due : dues_)
      queue_.push(Packet{due, seq_++, direction, flow, std::string(data, len)});
  }

  void readFront() {
    for (int i = 0; i < kReadsPerTurn && front_ >= 0; ++i) {
      lab::SockAddr from;
      from.len = sizeof from.storage;
      ssize_t n = ::recvfrom(front_, buf_, sizeof buf_, MSG_DONTWAIT, from.get(), &from.len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // an ICMP error about an earlier answer: nothing to forward
      }
      Flow* flow = flowFor(from);
      if (flow != nullptr) admit(LabDirection::kUp, flow, buf_, static_cast<std::size_t>(n));
    }
  }

  void readFlow(Flow& flow) {
    for (int i = 0; i < kReadsPerTurn; ++i) {
      ssize_t n = ::recv(flow.fd, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // the relay's port was closed (it restarts): nothing to forward
      }
      admit(LabDirection::kDown, &flow, buf_, static_cast<std::size_t>(n));
    }
  }

  void sendDue() {
    const auto now = LabClock::now();
    while (!queue_.empty() && queue_.top().due <= now) {
      // The top is moved out before the pop; nothing reads it in between.
      Packet p = std::move(const_cast<Packet&>(queue_.top()));
      queue_.pop();
      const bool up = p.direction == LabDirection::kUp;
      auto& passed = up ? up_passed_ : down_passed_;
      auto& dropped = up ? up_dropped_ : down_dropped_;
      ssize_t n = -1;
      if (!black_hole_) {
        if (up) {
          n = ::sendto(p.flow->fd, p.data.data(), p.data.size(), 0, upstream_.get(), upstream_.len);
        } else if (front_ >= 0) {
          n = ::sendto(front_, p.data.data(), p.data.size(), 0, p.flow->client.get(),
                       p.flow->client.len);
        }
      }
      if (n < 0) {
        ++dropped;
      } else {
        ++passed;
      }
    }
  }

  std::priority_queue<Packet, std::vector<Packet>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
  std::vector<LabClock::time_point> dues_;
  char buf_[65536];
};

Result<std::unique_ptr<UDPLab>> UDPLab::Start(const std::string& upstream, LabOptions options) {
  auto fail = [&](const Error& e) { return Fail(Wrap("udp lab", e)); };
  auto to = lab::Resolve(upstream, SOCK_DGRAM);
  if (!to) return fail(to.error());
  auto listen = lab::Resolve(options.listen, SOCK_DGRAM);
  if (!listen) return fail(listen.error());
  auto impl = std::make_shared<Impl>(*listen, *to, options.seed);
  impl->host_ = options.listen.substr(0, options.listen.rfind(':'));
  if (!impl->Ready()) return fail(lab::SysError("pipe"));
  if (auto ok = impl->Open(); !ok) return fail(ok.error());
  impl->Run();
  return std::unique_ptr<UDPLab>(new UDPLab(std::move(impl)));
}

UDPLab::~UDPLab() = default;

std::string UDPLab::Address() const {
  return impl_->host_ + ":" + std::to_string(impl_->port_);
}

std::uint16_t UDPLab::Port() const {
  return impl_->port_;
}

void UDPLab::Set(const Impairment& both) {
  impl_->Post([&] {
    impl_->up_.Set(both);
    impl_->down_.Set(both);
  });
}

void UDPLab::Set(LabDirection direction, const Impairment& impairment) {
  impl_->Post(
      [&] { (direction == LabDirection::kUp ? impl_->up_ : impl_->down_).Set(impairment); });
}

void UDPLab::SetBlackHole(bool on) {
  impl_->Post([&] { impl_->black_hole_ = on; });
}

Result<void> UDPLab::SetReject(bool on) {
  Result<void> out = Ok();
  impl_->Post([&] {
    if (on) {
      impl_->Close();
    } else if (impl_->front_ < 0) {
      out = impl_->Open();
    }
  });
  return out;
}

void UDPLab::Rebind() {
  impl_->Post([&] { (void)impl_->Rebind(); });
}

Result<void> UDPLab::SetUpstream(const std::string& upstream) {
  auto to = lab::Resolve(upstream, SOCK_DGRAM);
  if (!to) return Fail(to.error());
  impl_->Post([&] { impl_->upstream_ = *to; });
  return Ok();
}

LabCounts UDPLab::Counts() const {
  return {impl_->up_passed_, impl_->up_dropped_, impl_->down_passed_, impl_->down_dropped_};
}

std::size_t UDPLab::Flows() const {
  return impl_->flow_count_;
}

}  // namespace vonra::support
