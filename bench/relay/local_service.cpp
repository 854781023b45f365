#include "local_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "transport/tcp.h"

namespace vonra::bench {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// The bytes every download is cut from: written straight from here, so that
// a gigabyte costs the service no allocation and no copy of its own.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string s(1 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return bytes;
}

bool sendAll(int fd, std::string_view data) {
  return transport::SendAll(fd, data).has_value();
}

struct Request {
  std::string_view method;
  std::string_view target;
  std::uint64_t body_length = 0;
  bool close = false;  // the client asked to close after this answer
};

Request parse(std::string_view head) {
  Request r;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  if (sp1 != std::string_view::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.close = line.ends_with("HTTP/1.0");
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualFoldASCII(name, "Connection") && EqualFoldASCII(value, "close")) r.close = true;
    if (EqualFoldASCII(name, "Content-Length")) {
      std::from_chars(value.data(), value.data() + value.size(), r.body_length);
    }
  }
  return r;
}

}  // namespace

struct LocalService::Impl : std::enable_shared_from_this<LocalService::Impl> {
  int listen_fd = -1;
  std::thread acceptor;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  int held = 0;
  int peak = 0;
  std::set<int> open;  // connection sockets, shut down at the end

  void serve(int fd);
  bool answer(int fd, const Request& r);
};

bool LocalService::Impl::answer(int fd, const Request& r) {
  const std::string_view close_field = r.close ? "Connection: close\r\n" : "";
  if (r.method == "GET" && r.target == "/tiny") {
    return sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                   "Content-Length: 3\r\n{}\r\nok\n",
                                   close_field));
  }
  if (r.method == "GET" && r.target.starts_with("/bytes/")) {
    std::uint64_t n = 0;
    std::string_view count = r.target.substr(7);
    std::from_chars(count.data(), count.data() + count.size(), n);
    if (!sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: {}\r\n{}\r\n",
                                 n, close_field))) {
      return false;
    }
    for (std::uint64_t left = n; left > 0;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, payload().size()));
      if (!sendAll(fd, std::string_view(payload()).substr(0, piece))) return false;
      left -= piece;
    }
    return true;
  }
  if (r.method == "GET" && r.target == "/hold") {
    {
      std::unique_lock lock(mu);
      ++held;
      peak = std::max(peak, held);
      released_cv.wait(lock, [&] { return released; });
      --held;
    }
    return sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                   "Content-Length: 9\r\n{}\r\nreleased\n",
                                   close_field));
  }
  return sendAll(fd,
                 fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}\r\n", close_field));
}

void LocalService::Impl::serve(int fd) {
  std::string buffered;
  char buf[16 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (buffered.size() > kMaxHead) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = buffered.substr(0, end);
    buffered.erase(0, end + 4);
    const Request r = parse(head);
    // A request body is not looked at: skip it.
    for (std::uint64_t skip = r.body_length; skip > 0;) {
      if (!buffered.empty()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, buffered.size()));
        buffered.erase(0, n);
        skip -= n;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    if (!answer(fd, r) || r.close) return;
  }
}

Result<std::unique_ptr<LocalService>> LocalService::Start(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("local service: socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    Error e = Errorf("local service: listen on 127.0.0.1:{}: {}", port, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  auto impl = std::make_shared<Impl>();
  impl->listen_fd = fd;
  impl->acceptor = std::thread([impl = impl.get()] {
    for (;;) {
      int c = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (impl->stopped) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int nodelay = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      {
        std::lock_guard lock(impl->mu);
        impl->open.insert(c);
      }
      std::thread([impl = impl->shared_from_this(), c] {
        impl->serve(c);
        {
          std::lock_guard lock(impl->mu);
          impl->open.erase(c);
        }
        ::close(c);
      }).detach();
    }
  });
  return std::unique_ptr<LocalService>(new LocalService(std::move(impl)));
}

LocalService::~LocalService() {
  impl_->stopped = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  Release();
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->open)
    ::shutdown(fd, SHUT_RDWR);
}

int LocalService::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

int LocalService::PeakHeld() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

void LocalService::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

void LocalService::Hold() {
  std::lock_guard lock(impl_->mu);
  impl_->released = false;
  impl_->peak = impl_->held;
}

}  // namespace vonra::bench
