// What the UDP and TCP labs share: socket addresses, and the loop thread
// that owns every socket, with a wake-up pipe and the commands that other
// threads hand it (each runs on the loop and has taken effect when Post
// returns).
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace vonra::support::lab {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  bool operator==(const SockAddr& o) const {
    return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
  }
};

// "host:port" or "[v6]:port", resolved for `socktype`.
inline Result<SockAddr> Resolve(const std::string& address, int socktype) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("address {}: no port", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  if (int rv = ::getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &res); rv != 0) {
    return Fail(Errorf("address {}: {}", address, ::gai_strerror(rv)));
  }
  SockAddr out;
  std::memcpy(&out.storage, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

inline Error SysError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

// The port of a bound socket.
inline std::uint16_t LocalPort(int fd) {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, a.get(), &a.len) != 0) return 0;
  if (a.family() == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(a.get())->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(a.get())->sin_port);
}

// A copy of `a` with another port.
inline SockAddr WithPort(SockAddr a, std::uint16_t port) {
  if (a.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(a.get())->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(a.get())->sin_port = htons(port);
  }
  return a;
}

class Loop {
 public:
  Loop() {
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  virtual ~Loop() {
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool Ready() const { return wake_[0] >= 0; }

  // Runs `body` (one turn of the loop) until Stop.
  void Start(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      while (!stop_)
        body();
    });
  }
  void Stop() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `command` on the loop thread and returns once it has run.
  void Post(std::function<void()> command) {
    std::promise<void> done;
    auto ran = done.get_future();
    {
      std::lock_guard lock(mu_);
      commands_.push_back([&] {
        command();
        done.set_value();
      });
    }
    Wake();
    ran.wait();
  }

  void Wake() {
    char one = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &one, 1);
  }

 protected:
  // The loop's side: the pipe to poll, and draining it with the commands.
  int WakeFd() const { return wake_[0]; }
  void RunCommands() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(commands_);
    }
    for (auto& c : todo)
      c();
  }

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
};

}  // namespace vonra::support::lab
