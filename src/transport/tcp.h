// Plain sockets as transport::Streams: outgoing TCP connections with a
// bounded connect time (the scanner's port probes, the SSH bridge's
// connection to the local SSH server), a TCP listener on loopback, and
// connected socket pairs. The relay's own byte streams are WebSockets; these
// carry yamux and the relay framing where two processes or threads talk
// directly (tests, benchmarks, the local stand-in relay). tcp_posix.cpp and
// tcp_windows.cpp implement it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "transport/stream.h"

namespace vonra::transport {

// One end of a TCP connection. IPv4 addresses are kept in their IPv6-mapped
// form (::ffff:a.b.c.d), so that the two families compare in one way.
struct TCPAddr {
  std::array<std::uint8_t, 16> ip{};  // network byte order
  std::uint16_t port = 0;

  bool operator==(const TCPAddr&) const = default;
};

// A connected socket. Close ends our sending direction (the peer reads end
// of stream) and reading goes on; Abort ends both directions at once and
// wakes a blocked reader and writer, as a dropped connection would. The
// descriptor is released when the last reference goes.
class SocketStream : public Stream {
 public:
  virtual void Abort() = 0;
  void Reset() override { Abort(); }
  // Our end and the peer's end of a TCP connection; other sockets (a socket
  // pair) fail.
  [[nodiscard]] virtual Result<TCPAddr> LocalAddr() const = 0;
  [[nodiscard]] virtual Result<TCPAddr> RemoteAddr() const = 0;
};

// A connected socket as the system gives it: a descriptor on POSIX, a
// SOCKET on Windows.
using SocketHandle = std::intptr_t;

// A stream over a connected socket, which it owns from now on.
[[nodiscard]] std::shared_ptr<SocketStream> AdoptSocket(SocketHandle fd);

// Writes all of `data` to a connected socket (not owned), going on after
// interrupted and partial sends; a peer that has gone away gives an error
// ("write: Broken pipe"), never a SIGPIPE.
[[nodiscard]] Result<void> SendAll(SocketHandle fd, std::string_view data);

// Connects to `host`:`port` (a numeric address or a name; the port a number
// or a service name). A host name is resolved by the system and its
// addresses are tried in turn until one accepts; the whole attempt ends
// after `timeout`. Errors read as Go's dialer writes them: "dial tcp
// 127.0.0.1:22: connect: connection refused", "dial tcp [::1]:22: i/o
// timeout", "dial tcp: lookup nohost: …".
[[nodiscard]] Result<std::shared_ptr<SocketStream>> DialTCP(const std::string& host,
                                                            const std::string& port,
                                                            std::chrono::milliseconds timeout);

// A listening TCP socket.
class TCPListener {
 public:
  // Listens on `host`:`port`, `host` an IP literal ("127.0.0.1", "0.0.0.0",
  // "::1", "::"); port 0 picks a free one (see Port()). Errors read as Go's:
  // "listen tcp 127.0.0.1:80: permission denied".
  [[nodiscard]] static Result<std::unique_ptr<TCPListener>> Listen(std::string_view host,
                                                                   std::uint16_t port);
  // Listens on 127.0.0.1:`port`.
  [[nodiscard]] static Result<std::unique_ptr<TCPListener>> Listen(std::uint16_t port = 0) {
    return Listen("127.0.0.1", port);
  }
  virtual ~TCPListener() = default;

  virtual std::uint16_t Port() const = 0;
  // Waits for the next connection. Fails once Close has been called.
  [[nodiscard]] virtual Result<std::shared_ptr<SocketStream>> Accept() = 0;
  // Stops listening and wakes a blocked Accept.
  virtual void Close() = 0;
};

// Two connected sockets (a Unix socket pair on POSIX; a connected loopback
// TCP pair on Windows, which has no socket pairs).
[[nodiscard]] Result<std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>>
SocketPair();

}  // namespace vonra::transport
