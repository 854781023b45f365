// Linux: recvmmsg and sendmmsg move a batch of datagrams per system call;
// the loop waits in ppoll on the socket and an eventfd that other threads
// write to wake it. Where the kernel offers it, a run of equal-sized
// packets goes down as one buffer that the kernel (or the network card)
// cuts into datagrams (segmentation offload, UDP_SEGMENT), and datagrams of
// one flow arriving together come up as one buffer we cut (UDP_GRO): the
// cost of the way through the system is paid per run, not per packet.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "transport/quic/udp.h"
#include "transport/socket_system.h"

namespace vonra::transport::quic {
namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(Address::bytes));
static_assert(alignof(sockaddr_storage) <= alignof(Address));

// Large socket buffers keep a burst of packets on loopback from being
// dropped before the loop gets to read them.
constexpr int kSocketBuffer = 4 << 20;
// Packets per sendmmsg call; a core's write pass makes at most this many.
constexpr std::size_t kSendBatch = 64;
// One segmented send: at most this many datagrams (the kernel's limit) and
// this many bytes (what one IP packet may carry).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 64000;
// With receive offload, messages read per call and the room for each: one
// message may hold many datagrams of one flow, up to an IP packet's size.
constexpr std::size_t kCoalescedBatch = 8;
constexpr std::size_t kCoalescedSize = 65536;
constexpr std::size_t kMaxDatagrams = kCoalescedBatch * kMaxSegments;
static_assert(kCoalescedBatch <= UDPSocket::kReceiveBatch);
static_assert(UDPSocket::kReceiveBatch <= kMaxDatagrams);

Error sysError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

sockaddr* sa(Address& a) {
  return reinterpret_cast<sockaddr*>(a.bytes.data());
}
const sockaddr* sa(const Address& a) {
  return reinterpret_cast<const sockaddr*>(a.bytes.data());
}

class PosixUDPSocket final : public UDPSocket {
 public:
  PosixUDPSocket(int fd, int wake_fd, Address local, bool connected, bool gso, bool gro)
      : fd_(fd),
        wake_fd_(wake_fd),
        local_(local),
        connected_(connected),
        gso_(gso),
        gro_(gro),
        batch_(gro ? kCoalescedBatch : kReceiveBatch),
        room_(gro ? kCoalescedSize : kReceiveSize),
        // Left uninitialised: only what datagrams fill becomes resident.
        buf_(new std::uint8_t[batch_ * room_]) {}
  ~PosixUDPSocket() override {
    ::close(fd_);
    ::close(wake_fd_);
  }
  PosixUDPSocket(const PosixUDPSocket&) = delete;
  PosixUDPSocket& operator=(const PosixUDPSocket&) = delete;

  const Address& LocalAddress() const override { return local_; }

  bool Wait(Timestamp deadline) override {
    if (refused_) return true;
    timespec ts{};
    if (deadline != kNever) {
      Timestamp now = SteadyNow();
      Timestamp wait = deadline > now ? deadline - now : 0;
      ts = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::ppoll(fds, 2, deadline == kNever ? nullptr : &ts, nullptr) <= 0) return false;
    if (fds[1].revents & POLLIN) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof(value));
    }
    return (fds[0].revents & (POLLIN | POLLERR)) != 0;
  }

  Result<std::span<const Datagram>> Receive() override {
    if (refused_) {
      refused_ = false;
      errno = ECONNREFUSED;
      return Fail(sysError("read udp"));
    }
    mmsghdr msgs[kReceiveBatch];
    iovec iovs[kReceiveBatch];
    alignas(cmsghdr) char control[kReceiveBatch][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < batch_; ++i) {
      iovs[i] = {buf_.get() + i * room_, room_};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = from_[i].bytes.data();
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      if (gro_) {
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
    }
    int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return std::span<const Datagram>();
      }
      return Fail(sysError("read udp"));
    }
    std::size_t count = 0;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than we ever allow
      from_[i].len = msgs[i].msg_hdr.msg_namelen;
      // Datagrams the system joined: each `segment` bytes, the last maybe
      // shorter.
      std::size_t segment = msgs[i].msg_len;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
      }
      const std::uint8_t* at = buf_.get() + static_cast<std::size_t>(i) * room_;
      for (std::size_t left = msgs[i].msg_len; left > 0 && count < kMaxDatagrams;) {
        const std::size_t len = std::min(left, segment);
        packets_[count++] = {at, len, &from_[i]};
        at += len;
        left -= len;
      }
    }
    return std::span<const Datagram>(packets_, count);
  }

  void Send(const PacketBatch& batch) override {
    std::size_t first = 0;
    std::size_t offset = 0;  // of packet `first` in batch.bytes
    while (first < batch.sizes.size()) {
      mmsghdr msgs[kSendBatch];
      iovec iovs[kSendBatch];
      alignas(cmsghdr) char control[kSendBatch][CMSG_SPACE(sizeof(std::uint16_t))];
      std::size_t packets[kSendBatch];  // datagrams in each message
      std::size_t bytes[kSendBatch];
      std::size_t count = 0;
      std::size_t next = first;
      std::size_t at = offset;
      while (next < batch.sizes.size() && count < kSendBatch) {
        // A run of packets of one size (the last may be shorter) goes as
        // one message when the system cuts it for us.
        const std::size_t size = batch.sizes[next];
        std::size_t run = 1;
        std::size_t run_bytes = size;
        while (gso_ && next + run < batch.sizes.size() && run < kMaxSegments) {
          const std::size_t more = batch.sizes[next + run];
          if (more > size || run_bytes + more > kMaxSegmentedBytes) break;
          run_bytes += more;
          ++run;
          if (more < size) break;
        }
        iovs[count] = {const_cast<std::uint8_t*>(batch.bytes.data()) + at, run_bytes};
        msgs[count] = {};
        msgs[count].msg_hdr.msg_iov = &iovs[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        if (!connected_) {
          msgs[count].msg_hdr.msg_name = const_cast<std::uint8_t*>(batch.to->bytes.data());
          msgs[count].msg_hdr.msg_namelen = batch.to->len;
        }
        if (run > 1) {
          msgs[count].msg_hdr.msg_control = control[count];
          msgs[count].msg_hdr.msg_controllen = sizeof control[count];
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[count].msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto segment = static_cast<std::uint16_t>(size);
          std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        packets[count] = run;
        bytes[count] = run_bytes;
        at += run_bytes;
        next += run;
        ++count;
      }
      int n = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd pfd{fd_, POLLOUT, 0};
          ::poll(&pfd, 1, 100);
          continue;
        }
        if (errno == EINTR) continue;
        // A way out that cannot cut datagrams (no checksum offload): one
        // datagram per message from now on.
        if (gso_ && (errno == EIO || errno == EINVAL)) {
          gso_ = false;
          continue;
        }
        // The system hands a connected socket's pending "port unreachable"
        // to whichever call comes first: taken here, it is still the
        // loop's to see at its next Receive.
        if (errno == ECONNREFUSED && connected_) refused_ = true;
        return;  // unreachable peer and the like
      }
      for (int i = 0; i < n; ++i) {
        offset += bytes[i];
        first += packets[i];
      }
    }
  }

  void Wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }

 private:
  const int fd_;
  const int wake_fd_;
  const Address local_;
  const bool connected_;
  bool gso_;
  const bool gro_;
  bool refused_ = false;     // a refusal that a send took from the socket
  const std::size_t batch_;  // messages per receive
  const std::size_t room_;   // bytes per message
  std::unique_ptr<std::uint8_t[]> buf_;
  Address from_[kReceiveBatch];
  Datagram packets_[kMaxDatagrams];
};

}  // namespace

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
  const Address* family_of = bind_to != nullptr ? bind_to : connect_to;
  int family = family_of != nullptr ? sa(*family_of)->sa_family : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket"));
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
  if (::getsockname(fd, sa(local), &len) != 0) return fail(sysError("getsockname"));
  local.len = len;
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return fail(sysError("eventfd"));
  // Offloads where the kernel has them (Linux 4.18 and 5.0 on).
  int value = 0;
  socklen_t value_len = sizeof value;
  const bool gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &value_len) == 0;
  const int on = 1;
  const bool gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return std::unique_ptr<UDPSocket>(
      new PosixUDPSocket(fd, wake_fd, local, connect_to != nullptr, gso, gro));
}

}  // namespace vonra::transport::quic
