// The TCP lab: a listener, and for each connection it accepts a connection
// of its own to the relay, with the bytes of each direction queued until
// they are due.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include "support/net_lab.h"
#include "support/net_lab_loop_posix.h"

namespace vonra::support {
namespace {

// Bytes one direction of a connection holds before the lab stops reading
// it: the sender's own buffers then fill and TCP's flow control holds it.
constexpr std::size_t kPipeLimit = 4 << 20;
// Bytes read at once; smaller under a rate cap, so that the cap spaces
// the bytes evenly rather than in large bursts.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kCappedReadSize = 4 * 1024;

// Segments as on an Ethernet path: on loopback TCP would otherwise send
// segments of up to 64 KiB, and a congestion window of ten of them, where
// a real path carries 1460 bytes each.
constexpr int kSegment = 1460;

void ethernetSegments(int fd) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kSegment, sizeof kSegment);
}

// Closes `fd` so that the peer sees a reset rather than an orderly end.
void closeReset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

class TCPLab::Impl : public lab::Loop {
 public:
  Impl(lab::SockAddr listen, lab::SockAddr upstream, std::uint64_t seed)
      : listen_(listen), upstream_(upstream), up_(seed), down_(seed ^ 0x9e3779b97f4a7c15ull) {}
  ~Impl() override {
    Stop();
    if (listener_ >= 0) ::close(listener_);
    for (auto& c : conns_) {
      closeReset(c->client);
      closeReset(c->server);
    }
  }

  Result<void> Open() {
    int fd = ::socket(listen_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(lab::SysError("socket"));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ethernetSegments(fd);  // what the agent's side is told, and its accepted sockets keep
    if (::bind(fd, listen_.get(), listen_.len) != 0 || ::listen(fd, 128) != 0) {
      auto err = lab::SysError("listen");
      ::close(fd);
      return Fail(err);
    }
    listener_ = fd;
    port_ = lab::LocalPort(fd);
    listen_ = lab::WithPort(listen_, port_);
    return Ok();
  }

  void Close() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  void Run() {
    Start([this] { turn(); });
  }

  int listener_ = -1;

  void CutAll() {
    for (auto& c : conns_)
      c->dead = true;
    reap();
  }

  std::string host_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0}, open_{0};
  std::atomic<std::uint64_t> up_bytes_{0}, down_bytes_{0};

  // The loop's own.
  lab::SockAddr listen_;
  lab::SockAddr upstream_;
  LabLink up_;
  LabLink down_;
  bool black_hole_ = false;

 private:
  struct Chunk {
    LabClock::time_point due;
    std::string data;
    std::size_t sent = 0;
  };
  // One direction of a connection.
  struct Pipe {
    std::deque<Chunk> queue;
    std::size_t bytes = 0;
    bool eof_in = false;    // the source ended its direction
    bool eof_out = false;   // and that end was passed on
    bool want_out = false;  // a due chunk waits for room in the sink
  };
  struct Conn {
    int client = -1;
    int server = -1;
    bool connected = false;
    bool dead = false;
    Pipe up;    // client to server
    Pipe down;  // server to client
  };

  bool mayRead(const Pipe& p, const LabLink& link, LabClock::time_point now) const {
    return !p.eof_in && p.bytes < kPipeLimit && link.Backlog(now) < link.Get().queue;
  }

  void turn() {
    RunCommands();
    const auto now = LabClock::now();
    std::vector<pollfd> fds;
    fds.push_back({WakeFd(), POLLIN, 0});
    std::optional<LabClock::time_point> next;
    auto consider = [&](LabClock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!black_hole_) {
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (auto& c : conns_) {
        short client_events = 0;
        short server_events = 0;
        if (mayRead(c->up, up_, now)) {
          client_events |= POLLIN;
        } else if (!c->up.eof_in && c->up.bytes < kPipeLimit) {
          consider(now + std::chrono::milliseconds(1));  // the capped link drains
        }
        if (mayRead(c->down, down_, now)) {
          server_events |= POLLIN;
        } else if (!c->down.eof_in && c->down.bytes < kPipeLimit) {
          consider(now + std::chrono::milliseconds(1));
        }
        if (!c->connected) {
          client_events = 0;  // nowhere to put its bytes yet
          server_events = POLLOUT;
        }
        if (c->up.want_out) server_events |= POLLOUT;
        if (c->down.want_out) client_events |= POLLOUT;
        for (Pipe* p : {&c->up, &c->down}) {
          if (!p->want_out && !p->queue.empty()) consider(p->queue.front().due);
        }
        fds.push_back({c->client, client_events, 0});
        fds.push_back({c->server, server_events, 0});
      }
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (next) {
      auto wait = std::max(*next - now, LabClock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      timeout = &ts;
    }
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) return;
    RunCommands();
    if (black_hole_) return;
    acceptAll();
    for (auto& c : conns_)
      move(*c);
    reap();
  }

  void acceptAll() {
    while (listener_ >= 0) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      int server = ::socket(upstream_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (server < 0) {
        closeReset(client);
        continue;
      }
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ethernetSegments(server);
      auto conn = std::make_unique<Conn>();
      conn->client = client;
      conn->server = server;
      if (::connect(server, upstream_.get(), upstream_.len) == 0) {
        conn->connected = true;
      } else if (errno != EINPROGRESS) {
        conn->dead = true;
      }
      conns_.push_back(std::move(conn));
      ++open_;
    }
  }

  // Reads what the source has for the pipe, as far as the pipe takes it;
  // false when the source failed (a reset).
  bool fill(int from, Pipe& p, LabLink& link) {
    char buf[kReadSize];
    const std::size_t size = link.Get().rate != 0 ? kCappedReadSize : kReadSize;
    for (;;) {
      const auto now = LabClock::now();
      if (!mayRead(p, link, now)) return true;
      ssize_t n = ::recv(from, buf, size, MSG_DONTWAIT);
      if (n == 0) {
        p.eof_in = true;
        return true;
      }
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      const auto len = static_cast<std::size_t>(n);
      p.queue.push_back({link.Bytes(now, len), std::string(buf, len)});
      p.bytes += len;
    }
  }

  // Writes what is due to the sink; false when the sink failed.
  bool drain(int to, Pipe& p, std::atomic<std::uint64_t>& counted) {
    p.want_out = false;
    const auto now = LabClock::now();
    while (!p.queue.empty() && p.queue.front().due <= now) {
      Chunk& c = p.queue.front();
      ssize_t n =
          ::send(to, c.data.data() + c.sent, c.data.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          p.want_out = true;
          return true;
        }
        return false;
      }
      c.sent += static_cast<std::size_t>(n);
      p.bytes -= static_cast<std::size_t>(n);
      counted += static_cast<std::uint64_t>(n);
      if (c.sent < c.data.size()) {
        p.want_out = true;
        return true;
      }
      p.queue.pop_front();
    }
    if (p.queue.empty() && p.eof_in && !p.eof_out) {
      ::shutdown(to, SHUT_WR);
      p.eof_out = true;
    }
    return true;
  }

  void move(Conn& c) {
    if (c.dead) return;
    if (!c.connected) {
      pollfd p{c.server, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.server, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        c.dead = true;  // the relay is not there: the agent sees a reset
        return;
      }
      c.connected = true;
    }
    // A source that failed (reset) ends both: the reset is passed on.
    if (!fill(c.client, c.up, up_) || !fill(c.server, c.down, down_)) {
      c.dead = true;
      return;
    }
    if (!drain(c.server, c.up, up_bytes_) || !drain(c.client, c.down, down_bytes_)) {
      c.dead = true;
    }
  }

  void reap() {
    std::erase_if(conns_, [&](const std::unique_ptr<Conn>& c) {
      const bool ended = c->up.eof_out && c->down.eof_out;
      if (!c->dead && !ended) return false;
      if (c->dead) {
        closeReset(c->client);
        closeReset(c->server);
      } else {
        ::close(c->client);
        ::close(c->server);
      }
      --open_;
      return true;
    });
  }

  std::vector<std::unique_ptr<Conn>> conns_;
};

Result<std::unique_ptr<TCPLab>> TCPLab::Start(const std::string& upstream, LabOptions options) {
  auto fail = [&](const Error& e) { return Fail(Wrap("tcp lab", e)); };
  auto to = lab::Resolve(upstream, SOCK_STREAM);
  if (!to) return fail(to.error());
  auto listen = lab::Resolve(options.listen, SOCK_STREAM);
  if (!listen) return fail(listen.error());
  auto impl = std::make_shared<Impl>(*listen, *to, options.seed);
  impl->host_ = options.listen.substr(0, options.listen.rfind(':'));
  if (!impl->Ready()) return fail(lab::SysError("pipe"));
  if (auto ok = impl->Open(); !ok) return fail(ok.error());
  impl->Run();
  return std::unique_ptr<TCPLab>(new TCPLab(std::move(impl)));
}

TCPLab::~TCPLab() = default;

std::string TCPLab::Address() const {
  return impl_->host_ + ":" + std::to_string(impl_->port_);
}

std::uint16_t TCPLab::Port() const {
  return impl_->port_;
}

void TCPLab::Set(const Impairment& both) {
  impl_->Post([&] {
    impl_->up_.Set(both);
    impl_->down_.Set(both);
  });
}

void TCPLab::Set(LabDirection direction, const Impairment& impairment) {
  impl_->Post(
      [&] { (direction == LabDirection::kUp ? impl_->up_ : impl_->down_).Set(impairment); });
}

void TCPLab::SetBlackHole(bool on) {
  impl_->Post([&] { impl_->black_hole_ = on; });
}

Result<void> TCPLab::SetReject(bool on) {
  Result<void> out = Ok();
  impl_->Post([&] {
    if (on) {
      impl_->Close();
    } else if (impl_->listener_ < 0) {
      out = impl_->Open();
    }
  });
  return out;
}

Result<void> TCPLab::SetUpstream(const std::string& upstream) {
  auto to = lab::Resolve(upstream, SOCK_STREAM);
  if (!to) return Fail(to.error());
  impl_->Post([&] { impl_->upstream_ = *to; });
  return Ok();
}

void TCPLab::CutAll() {
  impl_->Post([&] { impl_->CutAll(); });
}

std::size_t TCPLab::Accepted() const {
  return impl_->accepted_;
}

std::size_t TCPLab::Open() const {
  return impl_->open_;
}

LabCounts TCPLab::Counts() const {
  return {impl_->up_bytes_, 0, impl_->down_bytes_, 0};
}

}  // namespace vonra::support
