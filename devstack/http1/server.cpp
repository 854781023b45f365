#include "http1/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/net.h"
#include "base/task.h"

namespace vonra::http1 {

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  Handler handler;
  int listen_fd = -1;
  std::uint16_t port = 0;
  bool v6 = false;
  std::thread acceptor;

  // The connections' tasks: one each, kept waiting a while for the next
  // connection so that a short request does not pay for a thread start.
  TaskPool tasks{16, std::chrono::seconds(30)};

  std::mutex mu;
  // Signalled when a handler returns and when Stop begins.
  std::condition_variable changed;
  std::set<Conn*> open;  // aborted by Stop
  int running = 0;       // handlers not yet returned
  std::atomic<bool> stopping{false};
  bool stopped = false;

  void acceptLoop();
  // Waits until fewer than max_connections are served; false once Stop has
  // begun.
  bool waitForRoom();
  // The back-off after a failed accept; false once Stop has begun.
  bool pause(std::chrono::milliseconds how_long);
  void start(int fd);
  void serve(std::shared_ptr<Conn> conn);
  void log(std::string_view line) const;
};

namespace {

// After the system refused a connection for want of descriptors or memory,
// accepting pauses this long, twice as long after each refusal in a row, up
// to the longest pause: short enough to serve again soon after something is
// freed, long enough not to spin while nothing is.
constexpr auto kFirstPause = std::chrono::milliseconds(10);
constexpr auto kLongestPause = std::chrono::seconds(1);

// Refusals that concern only the connection at hand (gone before it was
// taken, a signal, a protocol or routing error on it): the next one may be
// fine at once.
bool passing(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused it
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

Result<int> listenOn(const std::string& address, int backlog, bool& v6) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(Errorf("listen on {}: {}", address, split.error().Message()));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host = split->host.empty() ? "127.0.0.1" : split->host;
  const std::string port = split->port.empty() ? "0" : split->port;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("listen on {}: {}", address, ::gai_strerror(rc)));
  }
  v6 = found->ai_family == AF_INET6;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) {
    // A fixed port is bound again while the last connections linger in
    // TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return Fail(Errorf("listen on {}: {}", address, std::strerror(err)));
  }
  ::freeaddrinfo(found);
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  auto state = std::make_shared<State>();
  bool v6 = false;
  auto fd = listenOn(options.address, options.backlog, v6);
  if (!fd) return Fail(fd.error());
  state->options = std::move(options);
  state->handler = std::move(handler);
  state->listen_fd = *fd;
  state->v6 = v6;
  state->port = boundPort(*fd);
  state->acceptor = std::thread([state = state.get()] { state->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

void Server::State::acceptLoop() {
  // A refusal never ends the loop: the socket goes on listening either way,
  // and clients would pile up in its queue with nobody to take them.
  auto pause_for = std::chrono::milliseconds(0);
  while (waitForRoom()) {
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      pause_for = std::chrono::milliseconds(0);
      start(c);
      continue;
    }
    const int err = errno;
    if (stopping) return;
    if (passing(err)) continue;
    // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), or
    // something unforeseen: said once, then retried ever more slowly until
    // a connection is taken again.
    if (pause_for.count() == 0) {
      int served = 0;
      {
        std::lock_guard lock(mu);
        served = running;
      }
      log(fmt::format("accept: {} ({} connections open); retrying", std::strerror(err), served));
      pause_for = kFirstPause;
    } else {
      pause_for = std::min<std::chrono::milliseconds>(pause_for * 2, kLongestPause);
    }
    if (!pause(pause_for)) return;
  }
}

// At the bound, the accepting stops rather than taking connections only to
// close them: a connection that waits in the listen queue costs this
// process nothing (no descriptor, no task) and is served in its turn as
// soon as one ends — which the time-outs guarantee for clients that only
// hold a place — while a closed one would fail a client that had merely come
// during a burst. Once the queue is full the system holds back new clients'
// handshakes, and they retry on their own.
bool Server::State::waitForRoom() {
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return stopping || running < options.max_connections; });
  return !stopping;
}

bool Server::State::pause(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mu);
  return !changed.wait_for(lock, how_long, [&] { return stopping.load(); });
}

void Server::State::start(int c) {
  if (options.nodelay) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::unique_ptr<Conn> conn = options.make_conn ? options.make_conn(c) : std::make_unique<Conn>(c);
  conn->SetTimeouts(options.head_timeout, options.idle_timeout);
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // the Conn closes the socket
    ++running;
    open.insert(conn.get());
  }
  Conn* raw = conn.get();
  auto started = tasks.Run(
      [self = shared_from_this(), conn = std::shared_ptr<Conn>(std::move(conn))]() mutable {
        self->serve(std::move(conn));
      });
  if (!started) {
    // No task for it: the connection is dropped, as if refused.
    std::lock_guard lock(mu);
    open.erase(raw);
    --running;
    changed.notify_all();
  }
}

void Server::State::log(std::string_view line) const {
  if (options.log) {
    options.log(line);
  } else {
    LogLine(line);
  }
}

void Server::State::serve(std::shared_ptr<Conn> conn) {
  handler(*conn);
  {
    std::lock_guard lock(mu);
    open.erase(conn.get());
  }
  conn.reset();  // closes the socket before Stop may return, or another is taken
  std::lock_guard lock(mu);
  --running;
  changed.notify_all();
}

Server::~Server() {
  Stop();
}

std::uint16_t Server::Port() const {
  return state_->port;
}

std::string Server::Address() const {
  return state_->v6 ? fmt::format("[::1]:{}", state_->port)
                    : fmt::format("127.0.0.1:{}", state_->port);
}

bool Server::Stopping() const {
  return state_->stopping;
}

void Server::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    for (Conn* c : s.open)
      c->Abort();
  }
  s.changed.notify_all();
  ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.running == 0; });
}

}  // namespace vonra::http1
