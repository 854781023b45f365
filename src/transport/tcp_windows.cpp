// Windows: Winsock sockets.
//
// - Connecting is non-blocking and waited for with select until the
//   deadline; WSAPoll would do, but before Windows 10 2004 it never reports a
//   refused connection (the wait just runs out).
// - A reader blocked in recv is woken by cancelling the socket's I/O
//   (CancelIoEx): shutdown alone does not wake it there. Sockets are made
//   overlapped (as socket() makes them) so that the cancel reaches blocking
//   calls too.
// - The listener waits for connections on an event (WSAEventSelect) beside
//   a second event that Close sets, so a Close just before the wait is not
//   missed.
// - Windows has no socket pairs: SocketPair connects two sockets over
//   loopback TCP.
// - Sockets are never inherited by child processes.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "base/wide_text.h"
#include "transport/socket_address.h"
#include "transport/socket_system.h"
#include "transport/tcp.h"

namespace vonra::transport {
namespace {

using Clock = std::chrono::steady_clock;

Error wsaError(std::string_view what, int code = WSAGetLastError()) {
  return Errorf("{}: {}", what, SocketErrorText(code));
}

SOCKET native(SocketHandle h) {
  return static_cast<SOCKET>(h);
}

SOCKET newSocket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void noDelay(SOCKET s) {
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool setBlocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

// Closes the socket unless it was handed on.
struct SocketCloser {
  SOCKET s;
  ~SocketCloser() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  SOCKET release() { return std::exchange(s, INVALID_SOCKET); }
};

class WinsockStream final : public SocketStream {
 public:
  explicit WinsockStream(SOCKET s) : s_(s) {}
  ~WinsockStream() override { closesocket(s_); }
  WinsockStream(const WinsockStream&) = delete;
  WinsockStream& operator=(const WinsockStream&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override {
    int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    int n = recv(s_, buf.data(), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // An Abort ends a blocked recv with "cancelled" or "shut down".
    if (aborted_) return Fail(Error("read: connection aborted"));
    if (n == 0) return Fail(Error(kEOF));
    return Fail(wsaError("read"));
  }

  Result<void> Write(std::string_view data) override {
    return SendAll(static_cast<SocketHandle>(s_), data);
  }

  Result<void> Close() override {
    if (shutdown(s_, SD_SEND) == SOCKET_ERROR) {
      int code = WSAGetLastError();
      if (code != WSAENOTCONN) return Fail(wsaError("close", code));
    }
    return Ok();
  }

  void Abort() override {
    aborted_ = true;
    shutdown(s_, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s_), nullptr);
  }

  Result<TCPAddr> LocalAddr() const override {
    SOCKADDR_STORAGE ss{};
    int len = sizeof ss;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) {
      return Fail(wsaError("local address"));
    }
    return TCPAddrOf(ss, "local address");
  }

  Result<TCPAddr> RemoteAddr() const override {
    SOCKADDR_STORAGE ss{};
    int len = sizeof ss;
    if (getpeername(s_, reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) {
      return Fail(wsaError("remote address"));
    }
    return TCPAddrOf(ss, "remote address");
  }

 private:
  const SOCKET s_;
  std::atomic<bool> aborted_{false};
};

class Listener final : public TCPListener {
 public:
  Listener(SOCKET s, WSAEVENT pending, HANDLE closing, std::uint16_t port)
      : s_(s), pending_(pending), closing_(closing), port_(port) {}
  ~Listener() override {
    closesocket(s_);
    WSACloseEvent(pending_);
    CloseHandle(closing_);
  }

  std::uint16_t Port() const override { return port_; }

  Result<std::shared_ptr<SocketStream>> Accept() override {
    for (;;) {
      if (closed_) return Fail(Error("accept: listener closed"));
      SOCKET s = accept(s_, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        // An accepted socket inherits the listener's event selection and
        // with it non-blocking mode; the stream wants neither.
        WSAEventSelect(s, nullptr, 0);
        setBlocking(s, true);
        noDelay(s);
        return std::make_shared<WinsockStream>(s);
      }
      int code = WSAGetLastError();
      if (code == WSAECONNRESET) continue;  // the peer gave up before we took it
      if (code != WSAEWOULDBLOCK) {
        if (closed_) return Fail(Error("accept: listener closed"));
        return Fail(wsaError("accept", code));
      }
      HANDLE events[2] = {pending_, closing_};
      WaitForMultipleObjects(2, events, FALSE, INFINITE);
      WSAResetEvent(pending_);
    }
  }

  void Close() override {
    closed_ = true;
    SetEvent(closing_);  // manual-reset: a later wait sees it too
  }

 private:
  const SOCKET s_;
  const WSAEVENT pending_;  // set by Winsock while connections wait
  const HANDLE closing_;
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Connects one socket to one address before `deadline`; returns the
// connected socket (blocking again) or the reason it failed.
Result<SOCKET> connectBefore(const ADDRINFOW& ai, Clock::time_point deadline) {
  SocketCloser s{newSocket(ai.ai_family, ai.ai_socktype, ai.ai_protocol)};
  if (s.s == INVALID_SOCKET) return Fail(wsaError("socket"));
  if (!setBlocking(s.s, false)) return Fail(wsaError("socket"));
  if (connect(s.s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == SOCKET_ERROR) {
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return Fail(Errorf("connect: {}", SocketErrorText(code)));
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error("i/o timeout"));
    // Connected: writable; refused or unreachable: in the exception set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.s, &writable);
    FD_SET(s.s, &failed);
    timeval tv{static_cast<long>(left.count() / 1'000'000),
               static_cast<long>(left.count() % 1'000'000)};
    int ready = select(0, nullptr, &writable, &failed, &tv);
    if (ready == SOCKET_ERROR) return Fail(wsaError("select"));
    if (ready == 0) return Fail(Error("i/o timeout"));
    int err = 0;
    int len = sizeof err;
    getsockopt(s.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return Fail(Errorf("connect: {}", SocketErrorText(err)));
  }
  if (!setBlocking(s.s, true)) return Fail(wsaError("socket"));
  noDelay(s.s);
  return s.release();
}

// A TCP socket listening on `addr` with room for `backlog` connections;
// `addr` becomes the address actually bound.
Result<SOCKET> listenAt(sockaddr_storage& addr, int len, int backlog, const std::string& where) {
  SocketCloser s{newSocket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP)};
  if (s.s == INVALID_SOCKET) return Fail(wsaError(where));
  // The port is ours alone: without this, Windows lets another socket bind
  // it with SO_REUSEADDR and take our connections.
  BOOL one = TRUE;
  setsockopt(s.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (bind(s.s, reinterpret_cast<sockaddr*>(&addr), len) == SOCKET_ERROR ||
      listen(s.s, backlog) == SOCKET_ERROR ||
      getsockname(s.s, reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR) {
    return Fail(wsaError(where));
  }
  return s.release();
}

}  // namespace

Result<void> SendAll(SocketHandle fd, std::string_view data) {
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    int n = send(native(fd), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) return Fail(wsaError("write"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::shared_ptr<SocketStream> AdoptSocket(SocketHandle fd) {
  return std::make_shared<WinsockStream>(native(fd));
}

Result<std::shared_ptr<SocketStream>> DialTCP(const std::string& host, const std::string& port,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto started = StartSockets(); !started) return Fail(Wrap("dial tcp", started.error()));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  if (int rc = GetAddrInfoW(WideFromUTF8(host).c_str(), WideFromUTF8(port).c_str(), &hints, &found);
      rc != 0) {
    return Fail(Errorf("dial tcp: lookup {}: {}", host, LookupErrorText(rc)));
  }
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owned(found, FreeAddrInfoW);
  Error last = Errorf("dial tcp {}:{}: no suitable address", host, port);
  for (const ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto s = connectBefore(*ai, deadline);
    if (s) return std::make_shared<WinsockStream>(*s);
    last = Errorf("dial tcp {}: {}", AddressText(ai->ai_addr), s.error().Message());
    if (Clock::now() >= deadline) break;
  }
  return Fail(last);
}

Result<std::unique_ptr<TCPListener>> TCPListener::Listen(std::string_view host,
                                                         std::uint16_t port) {
  const std::string where = ListenWhere(host, port);
  if (auto started = StartSockets(); !started) return Fail(Wrap(where, started.error()));
  const auto ip = ParseIP(host);
  if (!ip) return Fail(Errorf("{}: not an IP address", where));
  sockaddr_storage bound{};
  const int len = SocketAddress(*ip, port, bound);
  auto listening = listenAt(bound, len, 128, where);
  if (!listening) return Fail(listening.error());
  SocketCloser s{*listening};
  WSAEVENT pending = WSACreateEvent();
  if (pending == WSA_INVALID_EVENT) return Fail(wsaError("listen"));
  // Also makes the listening socket non-blocking.
  if (WSAEventSelect(s.s, pending, FD_ACCEPT) == SOCKET_ERROR) {
    Error err = wsaError("listen");
    WSACloseEvent(pending);
    return Fail(err);
  }
  HANDLE closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closing == nullptr) {
    WSACloseEvent(pending);
    return Fail(Errorf("listen: {}", SocketErrorText(static_cast<int>(GetLastError()))));
  }
  return std::unique_ptr<TCPListener>(
      new Listener(s.release(), pending, closing, BoundPort(bound)));
}

Result<std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>> SocketPair() {
  auto fail = [](const Error& e) { return Fail(Wrap("socketpair", e)); };
  if (auto started = StartSockets(); !started) return fail(started.error());
  sockaddr_storage loopback{};
  const int len = SocketAddress(*ParseIP("127.0.0.1"), 0, loopback);
  auto listening = listenAt(loopback, len, 1, "listen tcp 127.0.0.1:0");
  if (!listening) return fail(listening.error());
  const auto& bound = reinterpret_cast<const sockaddr_in&>(loopback);
  SocketCloser listener{*listening};
  SocketCloser ours{newSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (ours.s == INVALID_SOCKET) return fail(wsaError("socket"));
  if (connect(ours.s, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == SOCKET_ERROR) {
    return fail(wsaError("connect"));
  }
  sockaddr_in mine{};
  int mine_len = sizeof mine;
  if (getsockname(ours.s, reinterpret_cast<sockaddr*>(&mine), &mine_len) == SOCKET_ERROR) {
    return fail(wsaError("getsockname"));
  }
  // Any local process may connect to the port while it is open: take only
  // the connection whose far end is our own socket.
  for (int attempt = 0; attempt < 16; ++attempt) {
    sockaddr_in peer{};
    int peer_len = sizeof peer;
    SocketCloser theirs{accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &peer_len)};
    if (theirs.s == INVALID_SOCKET) return fail(wsaError("accept"));
    if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) continue;
    noDelay(ours.s);
    noDelay(theirs.s);
    return std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>{
        std::make_shared<WinsockStream>(ours.release()),
        std::make_shared<WinsockStream>(theirs.release())};
  }
  return fail(Error("accept: another process keeps connecting to the pair's port"));
}

}  // namespace vonra::transport
