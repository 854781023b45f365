#include "transport/quic/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/error.h"

namespace vonra::transport::quic {
namespace {

// Large socket buffers keep a burst of packets on loopback from being
// dropped before the loop gets to read them.
constexpr int kSocketBuffer = 4 << 20;

Error SysError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", address, why)); };
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (port.empty()) return fail("missing port in address");
  return std::pair<std::string, std::string>(host, port);
}

Result<SockAddr> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rv = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rv != 0) return Fail(Errorf("lookup {}: {}", host, gai_strerror(rv)));
  SockAddr out;
  std::memcpy(&out.storage, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

std::string FormatAddress(const SockAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr.storage);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

Result<int> OpenUDP(int family, const SockAddr* bind_to, const SockAddr* connect_to) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket"));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  if (bind_to != nullptr && bind(fd, bind_to->get(), bind_to->len) != 0) {
    Error e = SysError(fmt::format("listen udp {}", FormatAddress(*bind_to)));
    close(fd);
    return Fail(e);
  }
  if (connect_to != nullptr && connect(fd, connect_to->get(), connect_to->len) != 0) {
    Error e = SysError(fmt::format("dial udp {}", FormatAddress(*connect_to)));
    close(fd);
    return Fail(e);
  }
  return fd;
}

Result<SockAddr> LocalAddress(int fd) {
  SockAddr addr;
  addr.len = sizeof(addr.storage);
  if (getsockname(fd, addr.get(), &addr.len) != 0) return Fail(SysError("getsockname"));
  return addr;
}

Result<std::span<const Receiver::Packet>> Receiver::Receive(int fd) {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs[i] = {buf_.data() + i * kSize, kSize};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from_[i].storage;
    msgs[i].msg_hdr.msg_namelen = sizeof(from_[i].storage);
  }
  int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return std::span<const Packet>();
    }
    return Fail(SysError("read udp"));
  }
  std::size_t count = 0;
  for (int i = 0; i < n; ++i) {
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than we ever allow
    from_[i].len = msgs[i].msg_hdr.msg_namelen;
    packets_[count++] = {buf_.data() + static_cast<std::size_t>(i) * kSize, msgs[i].msg_len,
                         &from_[i]};
  }
  return std::span<const Packet>(packets_, count);
}

Result<int> OpenWakeFd() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(SysError("eventfd"));
  return fd;
}

void WakeFd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd, &one, sizeof(one));
}

void DrainWakeFd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = read(fd, &value, sizeof(value));
}

}  // namespace vonra::transport::quic
