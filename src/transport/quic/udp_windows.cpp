// Windows: Winsock. The loop waits in WaitForMultipleObjects on three
// handles: an event that WSAEventSelect sets when a datagram can be read, an
// event that other threads set to wake it, and a waitable timer for the next
// QUIC timer — high-resolution where the system has it, because a wait's own
// time-out moves in the scheduler's ticks (about 16 ms), far coarser than
// QUIC's pacing and loss timers. Windows has no recvmmsg or sendmmsg:
// datagrams move one per call (WSARecvFrom, WSASendTo), up to a batch per
// Receive and Send.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <mswsock.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/wide_text.h"
#include "transport/quic/udp.h"
#include "transport/socket_system.h"

// Older SDK headers lack these (values from the Windows SDK).
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vonra::transport::quic {
namespace {

static_assert(sizeof(SOCKADDR_STORAGE) <= sizeof(Address::bytes));
static_assert(alignof(SOCKADDR_STORAGE) <= alignof(Address));

// Large socket buffers keep a burst of packets on loopback from being
// dropped before the loop gets to read them.
constexpr int kSocketBuffer = 4 << 20;

Error wsaError(std::string_view what, int code = WSAGetLastError()) {
  return Errorf("{}: {}", what, SocketErrorText(code));
}

sockaddr* sa(Address& a) {
  return reinterpret_cast<sockaddr*>(a.bytes.data());
}
const sockaddr* sa(const Address& a) {
  return reinterpret_cast<const sockaddr*>(a.bytes.data());
}

class WindowsUDPSocket final : public UDPSocket {
 public:
  WindowsUDPSocket(SOCKET s, WSAEVENT readable, HANDLE wake, HANDLE timer, Address local,
                   bool connected)
      : socket_(s),
        readable_(readable),
        wake_(wake),
        timer_(timer),
        local_(local),
        connected_(connected) {}
  ~WindowsUDPSocket() override {
    closesocket(socket_);
    WSACloseEvent(readable_);
    CloseHandle(wake_);
    CloseHandle(timer_);
  }
  WindowsUDPSocket(const WindowsUDPSocket&) = delete;
  WindowsUDPSocket& operator=(const WindowsUDPSocket&) = delete;

  const Address& LocalAddress() const override { return local_; }

  bool Wait(Timestamp deadline) override {
    HANDLE handles[3] = {readable_, wake_, timer_};
    DWORD count = 2;
    DWORD timeout = INFINITE;
    if (deadline != kNever) {
      Timestamp now = SteadyNow();
      if (deadline <= now) {
        timeout = 0;
      } else {
        // A relative due time: negative, in 100 ns units, rounded up so the
        // loop never wakes before the timer is due.
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>((deadline - now + 99) / 100);
        if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
          count = 3;
        } else {
          timeout = static_cast<DWORD>((deadline - now + 999'999) / 1'000'000);
        }
      }
    }
    DWORD ended = WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (count == 3 && ended != WAIT_OBJECT_0 + 2) {
      // A timer that did not end this wait must not end a later one early:
      // stop it, and take back a signal it may have given meanwhile.
      CancelWaitableTimer(timer_);
      WaitForSingleObject(timer_, 0);
    }
    // Whatever ended the wait, the socket's recorded events say whether a
    // datagram waits (reading them resets the event; the next receive call
    // records FD_READ again while more remain).
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(socket_, readable_, &events) == SOCKET_ERROR) return false;
    return (events.lNetworkEvents & FD_READ) != 0;
  }

  Result<std::span<const Datagram>> Receive() override {
    if (pending_error_ != 0) {
      // Reported after the datagrams that came before it, as recvmmsg does.
      int code = pending_error_;
      pending_error_ = 0;
      return Fail(wsaError("read udp", code));
    }
    std::size_t count = 0;
    while (count < kReceiveBatch) {
      Address& from = from_[count];
      WSABUF buf{static_cast<ULONG>(kReceiveSize),
                 reinterpret_cast<CHAR*>(buf_.data() + count * kReceiveSize)};
      DWORD got = 0;
      DWORD flags = 0;
      INT from_len = static_cast<INT>(sizeof(SOCKADDR_STORAGE));
      if (WSARecvFrom(socket_, &buf, 1, &got, &flags, sa(from), &from_len, nullptr, nullptr) ==
          SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK || code == WSAEINTR) break;
        if (code == WSAEMSGSIZE) continue;  // larger than we ever allow: dropped
        // A refusal (WSAECONNRESET from an ICMP "port unreachable") on the
        // connected client socket, and the like.
        if (count == 0) return Fail(wsaError("read udp", code));
        pending_error_ = code;
        break;
      }
      from.len = static_cast<std::uint32_t>(from_len);
      packets_[count] = {buf_.data() + count * kReceiveSize, got, &from};
      ++count;
    }
    return std::span<const Datagram>(packets_, count);
  }

  void Send(const PacketBatch& batch) override {
    std::size_t at = 0;
    for (std::size_t i = 0; i < batch.sizes.size();) {
      WSABUF buf{batch.sizes[i],
                 reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(batch.bytes.data()) + at)};
      DWORD sent = 0;
      // A connected socket takes no destination.
      int rc = connected_ ? WSASend(socket_, &buf, 1, &sent, 0, nullptr, nullptr)
                          : WSASendTo(socket_, &buf, 1, &sent, 0, sa(*batch.to),
                                      static_cast<int>(batch.to->len), nullptr, nullptr);
      if (rc == SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) {
          waitWritable();
          continue;
        }
        if (code == WSAEINTR) continue;
        return;  // unreachable peer and the like
      }
      at += batch.sizes[i];
      ++i;
    }
  }

  void Wake() override { SetEvent(wake_); }

 private:
  // The socket buffer is full: wait (100 ms at most) for room rather than
  // drop packets the congestion controller would read as loss.
  void waitWritable() {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(socket_, &writable);
    timeval tv{0, 100'000};
    select(0, nullptr, &writable, nullptr, &tv);
  }

  const SOCKET socket_;
  const WSAEVENT readable_;
  const HANDLE wake_;
  const HANDLE timer_;
  const Address local_;
  const bool connected_;
  int pending_error_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kReceiveBatch * kReceiveSize);
  Address from_[kReceiveBatch];
  Datagram packets_[kReceiveBatch];
};

// Closes what Open has made so far when it fails half-way.
struct Pieces {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;
  HANDLE wake = nullptr;
  HANDLE timer = nullptr;
  // Hands them on: the destructor closes nothing any more.
  void release() {
    socket = INVALID_SOCKET;
    readable = WSA_INVALID_EVENT;
    wake = nullptr;
    timer = nullptr;
  }
  ~Pieces() {
    if (socket != INVALID_SOCKET) closesocket(socket);
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    if (wake != nullptr) CloseHandle(wake);
    if (timer != nullptr) CloseHandle(timer);
  }
};

}  // namespace

Result<Address> Resolve(const std::string& host, const std::string& port) {
  if (auto started = StartSockets(); !started) return Fail(started.error());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  // Names go to the system as UTF-16, so that internationalised ones work.
  std::wstring whost = WideFromUTF8(host);
  std::wstring wport = WideFromUTF8(port);
  ADDRINFOW* res = nullptr;
  int rv = GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &res);
  if (rv != 0) return Fail(Errorf("lookup {}: {}", host, LookupErrorText(rv)));
  Address out;
  std::memcpy(out.bytes.data(), res->ai_addr, res->ai_addrlen);
  out.len = static_cast<std::uint32_t>(res->ai_addrlen);
  FreeAddrInfoW(res);
  return out;
}

std::string FormatAddress(const Address& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa(addr)->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr.bytes.data());
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(addr.bytes.data());
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

Result<std::unique_ptr<UDPSocket>> UDPSocket::Open(const Address* bind_to,
                                                   const Address* connect_to) {
  if (auto started = StartSockets(); !started) return Fail(started.error());
  const Address* family_of = bind_to != nullptr ? bind_to : connect_to;
  int family = family_of != nullptr ? sa(*family_of)->sa_family : AF_INET;
  Pieces p;
  p.socket = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (p.socket == INVALID_SOCKET) return Fail(wsaError("socket"));
  setsockopt(p.socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketBuffer),
             sizeof(kSocketBuffer));
  setsockopt(p.socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSocketBuffer),
             sizeof(kSocketBuffer));
  if (connect_to == nullptr) {
    // A listener serves many peers: one peer's ICMP "port unreachable"
    // must not fail its next read, which Windows does by default (Linux
    // reports such errors only on connected sockets).
    BOOL report = FALSE;
    DWORD unused = 0;
    WSAIoctl(p.socket, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &unused, nullptr,
             nullptr);
  }
  if (bind_to != nullptr &&
      bind(p.socket, sa(*bind_to), static_cast<int>(bind_to->len)) == SOCKET_ERROR) {
    return Fail(wsaError(fmt::format("listen udp {}", FormatAddress(*bind_to))));
  }
  if (connect_to != nullptr &&
      connect(p.socket, sa(*connect_to), static_cast<int>(connect_to->len)) == SOCKET_ERROR) {
    return Fail(wsaError(fmt::format("dial udp {}", FormatAddress(*connect_to))));
  }
  Address local;
  int len = static_cast<int>(sizeof(SOCKADDR_STORAGE));
  if (getsockname(p.socket, sa(local), &len) == SOCKET_ERROR) {
    return Fail(wsaError("getsockname"));
  }
  local.len = static_cast<std::uint32_t>(len);

  p.readable = WSACreateEvent();
  if (p.readable == WSA_INVALID_EVENT) return Fail(wsaError("WSACreateEvent"));
  // Also makes the socket non-blocking.
  if (WSAEventSelect(p.socket, p.readable, FD_READ) == SOCKET_ERROR) {
    return Fail(wsaError("WSAEventSelect"));
  }
  p.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  if (p.wake == nullptr) return Fail(Errorf("CreateEvent: {}", SocketErrorText(GetLastError())));
  p.timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   TIMER_ALL_ACCESS);
  if (p.timer == nullptr) {
    // Before Windows 10 1803: a timer of the scheduler's resolution.
    p.timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  if (p.timer == nullptr) {
    return Fail(Errorf("CreateWaitableTimer: {}", SocketErrorText(GetLastError())));
  }
  auto socket = std::unique_ptr<UDPSocket>(
      new WindowsUDPSocket(p.socket, p.readable, p.wake, p.timer, local, connect_to != nullptr));
  p.release();
  return socket;
}

}  // namespace vonra::transport::quic
