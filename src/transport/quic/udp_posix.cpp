// POSIX: recvmmsg and sendmmsg move a batch of datagrams per system call;
// the loop waits in ppoll on the socket and an eventfd that other threads
// write to wake it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "transport/quic/udp.h"
#include "transport/socket_system.h"

namespace vonra::transport::quic {
namespace {

// The Address buffer must be able to hold any socket address that recvmmsg, getaddrinfo or
// getsockname writes into it.
static_assert(sizeof(sockaddr_storage) <= sizeof(Address::bytes));
// Alignment must also fit, because sa() below casts the Address's bytes directly to sockaddr
// pointers.
static_assert(alignof(sockaddr_storage) <= alignof(Address));

// Large socket buffers keep a burst of packets on loopback from being
// dropped before the loop gets to read them.
constexpr int kSocketBuffer = 4 << 20;
// Packets per sendmmsg call; a core's write pass makes at most this many.
constexpr std::size_t kSendBatch = 64;

// Reads errno, so it must be called right after the failing system call, before anything else can
// overwrite errno.
Error sysError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

sockaddr* sa(Address& a) {
  return reinterpret_cast<sockaddr*>(a.bytes.data());
}
const sockaddr* sa(const Address& a) {
  return reinterpret_cast<const sockaddr*>(a.bytes.data());
}

// Owns the socket and its eventfd, and closes both on destruction. Receive reuses buf_, from_ and
// packets_, so the span it returns is valid only until the next Receive.
class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(int fd, int wake_fd, Address local, bool connected)
      : fd_(fd), wake_fd_(wake_fd), local_(local), connected_(connected) {}
  ~PosixUDPSocket() override {
    ::close(fd_);
    ::close(wake_fd_);
  }
  // Copying is deleted because two copies would each close the same descriptors.
  PosixUDPSocket(const PosixUDPSocket&) = delete;
  PosixUDPSocket& operator=(const PosixUDPSocket&) = delete;

  const Address& LocalAddress() const override { return local_; }

  // Timestamps are in nanoseconds here. For a deadline 1.5 ms away, wait is 1,500,000, giving ts
  // {0, 1500000}. A deadline already past gives a zero timeout, so ppoll only checks readiness.
  bool Wait(Timestamp deadline) override {
    timespec ts{};
    if (deadline != kNever) {
      Timestamp now = SteadyNow();
      Timestamp wait = deadline > now ? deadline - now : 0;
      ts = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A null timeout blocks until an event. A timeout (0) or an error such as EINTR (-1) returns
    // false.
    if (::ppoll(fds, 2, deadline == kNever ? nullptr : &ts, nullptr) <= 0) return false;
    // Reading drains the eventfd counter, however many Wake calls added to it. Without this read
    // the eventfd would stay readable and every later Wait would return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof(value));
    }
    // POLLERR counts as ready, so a pending socket error surfaces through the next Receive.
    return (fds[0].revents & (POLLIN | POLLERR)) != 0;
  }

  // Each slot i has its own kReceiveSize region of buf_ and its own from_[i]. MSG_DONTWAIT keeps
  // the call from blocking even when Wait was skipped.
  Result<std::span<const Datagram>> Receive() override {
    mmsghdr msgs[kReceiveBatch];
    iovec iovs[kReceiveBatch];
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      iovs[i] = {buf_.data() + i * kReceiveSize, kReceiveSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = from_[i].bytes.data();
      // The kernel overwrites msg_namelen with the sender's real length, so it is reset on every
      // call.
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = ::recvmmsg(fd_, msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // No data waiting, or an interrupted call, yields an empty span rather than an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return std::span<const Datagram>();
      }
      return Fail(sysError("read udp"));
    }
    std::size_t count = 0;
    for (int i = 0; i < n; ++i) {
      // Truncated datagrams are skipped, so packets_ is compacted. For example, if n=3 and the
      // second datagram is truncated, the two entries point at slots 0 and 2.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than we ever allow
      from_[i].len = msgs[i].msg_hdr.msg_namelen;
      packets_[count++] = {buf_.data() + static_cast<std::size_t>(i) * kReceiveSize,
                           msgs[i].msg_len, &from_[i]};
    }
    return std::span<const Datagram>(packets_, count);
  }

  // batch.bytes holds the packets back to back, with their lengths in batch.sizes, and every
  // packet goes to batch.to. For sizes {1200,1200,800}, if sendmmsg returns 2, offset becomes 2400
  // and first becomes 2, so the next pass sends the 800-byte packet.
  void Send(const PacketBatch& batch) override {
    std::size_t first = 0;
    std::size_t offset = 0;  // of packet `first` in batch.bytes
    while (first < batch.sizes.size()) {
      mmsghdr msgs[kSendBatch];
      iovec iovs[kSendBatch];
      std::size_t count = std::min(batch.sizes.size() - first, kSendBatch);
      std::size_t at = offset;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t len = batch.sizes[first + i];
        iovs[i] = {const_cast<std::uint8_t*>(batch.bytes.data()) + at, len};
        at += len;
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        // On a connected socket a null msg_name sends to the peer given to connect.
        if (!connected_) {
          msgs[i].msg_hdr.msg_name = const_cast<std::uint8_t*>(batch.to->bytes.data());
          msgs[i].msg_hdr.msg_namelen = batch.to->len;
        }
      }
      int n = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
      if (n < 0) {
        // When the send buffer is full, the loop waits up to 100 ms for room and then retries the
        // same packets.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd pfd{fd_, POLLOUT, 0};
          ::poll(&pfd, 1, 100);
          continue;
        }
        if (errno == EINTR) continue;
        // Any other error drops the rest of the batch.
        return;  // unreachable peer and the like
      }
      // sendmmsg may send fewer packets than asked, so the position advances by exactly n.
      for (int i = 0; i < n; ++i)
        offset += batch.sizes[first + static_cast<std::size_t>(i)];
      first += static_cast<std::size_t>(n);
    }
  }

  // Adding 1 makes the eventfd readable, which ends a ppoll in Wait running on another thread.
  void Wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }

 private:
  const int fd_;
  const int wake_fd_;
  const Address local_;
  const bool connected_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kReceiveBatch * kReceiveSize);
  Address from_[kReceiveBatch];
  Datagram packets_[kReceiveBatch];
};

}  // namespace

// An empty host passes a null node with AI_PASSIVE, which yields the wildcard address for binding.
// Only the first result of the lookup is used.
Result<Address> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rv = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rv != 0) return Fail(Errorf("lookup {}: {}", host, LookupErrorText(rv)));
  Address out;
  std::memcpy(out.bytes.data(), res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

std::string FormatAddress(const Address& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa(addr)->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr.bytes.data());
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(addr.bytes.data());
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open(const Address* bind_to,
                                                   const Address* connect_to) {
  // The family comes from bind_to, otherwise from connect_to, and defaults to IPv4.
  const Address* family_of = bind_to != nullptr ? bind_to : connect_to;
  int family = family_of != nullptr ? sa(*family_of)->sa_family : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket"));
  // Closes fd on every failure path after the socket exists.
  auto fail = [fd](Error e) -> Result<std::unique_ptr<UDPSocket>> {
    ::close(fd);
    return Fail(std::move(e));
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  if (bind_to != nullptr && ::bind(fd, sa(*bind_to), bind_to->len) != 0) {
    return fail(sysError(fmt::format("listen udp {}", FormatAddress(*bind_to))));
  }
  if (connect_to != nullptr && ::connect(fd, sa(*connect_to), connect_to->len) != 0) {
    return fail(sysError(fmt::format("dial udp {}", FormatAddress(*connect_to))));
  }
  Address local;
  socklen_t len = sizeof(sockaddr_storage);
  // getsockname reports the real local port, which matters when binding to port 0 or when connect
  // binds implicitly.
  if (::getsockname(fd, sa(local), &len) != 0) return fail(sysError("getsockname"));
  local.len = len;
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return fail(sysError("eventfd"));
  // connected is true exactly when connect_to is given, which makes Send omit the destination.
  return std::unique_ptr<UDPSocket>(new PosixUDPSocket(fd, wake_fd, local, connect_to != nullptr));
}

}  // namespace vonra::transport::quic
