// A WebSocket over TLS as a blocking byte stream: the carrier of the yamux
// session between the agent and the relay when QUIC is blocked.
//
// Binary messages carry the bytes: each Write goes out as one binary message,
// and incoming binary messages are read as one continuous stream (message
// boundaries mean nothing, and a message may be of any size). A text message
// from the peer ends the connection: it is closed with status 1003 and the
// read fails. A close from the peer with status 1000 or 1001 is the end of
// the stream (kEOF); any other status is an error, and one no endpoint may
// send (1005, an unassigned one, half a status) is answered with 1002, a
// reason that is not UTF-8 with 1007. A frame RFC 6455 forbids — masked by
// a server or unmasked by a client, reserved bits, an unknown opcode, a
// control frame that is fragmented or longer than 125 bytes, a continuation
// outside a message, a new message inside a fragmented one — fails the
// connection with 1002; its payload is skipped, so the peer's answer to
// our close is still read and the closing handshake completes.
//
// A connection does its work on the callers' own threads: a Write frames,
// masks, encrypts and sends on the writing task, a Read receives and
// decrypts on the reading task, so bulk data crosses no thread on its way
// (the TLS session is shared under a lock, the socket is not). One task
// reads and one writes at a time; Close and Abort may come from any task
// and wake blocked readers and writers. Incoming data is read only as the
// reader asks: a slow reader holds the peer back through TCP. Control
// frames are answered between messages; a peer's ping is answered even
// while nobody writes, as long as somebody reads. Answers never pile up:
// pings that come while a write is stuck get one pong, for the latest, and
// the reader takes nothing more from the socket until it has gone out.
//
//   auto ws = wss::Dial(ctx, "wss://relay:7444/ws/agent", "vonra/1", tls);
//   if (!ws) return Fail(ws.error());
//   (*ws)->Write(frame);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy.h"
#include "base/result.h"
#include "transport/stream.h"
#include "transport/wss/tls_config.h"

namespace vonra::transport::wss {

// Close status codes that matter here.
inline constexpr std::uint16_t kStatusNormalClosure = 1000;
inline constexpr std::uint16_t kStatusGoingAway = 1001;
inline constexpr std::uint16_t kStatusUnsupportedData = 1003;

// Operations on a connection that has been closed or dropped.
inline const ErrorKind kClosed{"use of closed connection"};
// The peer sent a text message where only binary data may come.
inline const ErrorKind kTextMessage{"unexpected text message"};

namespace detail {
class StreamCore;
}

// What the accepting side learned from the opening handshake.
struct Handshake {
  std::string path;              // request path, without the query
  std::string subprotocol;       // the one agreed, e.g. "vonra/1"
  std::string peer_common_name;  // common name of the verified client certificate
  std::vector<std::pair<std::string, std::string>> request_headers;  // as received
};

class WebSocket final : public Stream {
 public:
  explicit WebSocket(std::shared_ptr<detail::StreamCore> core);
  // Drops the connection unless it was closed already.
  ~WebSocket() override;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Bytes of the incoming binary messages.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  // Sends `data` as one binary message.
  [[nodiscard]] Result<void> Write(std::string_view data) override;
  // Sends the pieces together as one binary message.
  [[nodiscard]] Result<void> WriteV(std::span<const std::string_view> pieces) override;
  // Closes the WebSocket with status 1000 and waits for the closing
  // handshake (at most 5 s; a peer that does not answer is dropped). Reading
  // goes on until the peer's close arrives. A second Close does nothing.
  [[nodiscard]] Result<void> Close() override;

  // Sends `text` as one text message (the relay side of tests does; the byte
  // stream never does).
  [[nodiscard]] Result<void> WriteText(std::string_view text);
  // Closes with the given status and reason, as Close does.
  [[nodiscard]] Result<void> CloseWithStatus(std::uint16_t status, std::string_view reason);
  // Drops the TCP connection at once, without a closing handshake: blocked
  // and later calls fail with kClosed.
  void Abort();
  // Abandoning a WebSocket is dropping it (Abort).
  void Reset() override;

  // Bytes of answers to the peer (a pong, the close reply, TLS records)
  // waiting for the write side: a few hundred at most, whatever the peer
  // sends.
  std::size_t PendingReplyBytes() const;

  // The subprotocol agreed in the handshake.
  const std::string& Subprotocol() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

// Opens a WebSocket to `url` ("wss://host:port/path"), offering
// `subprotocol`: TCP to the host, or through the proxy `proxy` names for it
// (ProxyFor with scheme "https": HTTPS_PROXY, ALL_PROXY, NO_PROXY; an
// http:// proxy, asked with CONNECT), TLS 1.3 with the client certificate
// of `tls`, the server's certificate verified against its roots only and
// against the URL's host, then the HTTP/1.1 upgrade with no headers beyond
// the handshake's own (no User-Agent, no extensions). Another kind of proxy
// (https://, socks…) fails the dial with a message saying so rather than
// going direct. The dial sets no deadline of its own — the operating
// system's TCP connect time-out bounds an unreachable host — but ends early
// when `ctx` does.
[[nodiscard]] Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                      std::string_view subprotocol,
                                                      const TLSClientConfig& tls,
                                                      const ProxyEnv& proxy = {});

// The accepting side: a TLS listener that requires and verifies client
// certificates and upgrades requests to known paths.
struct ListenerOptions {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  TLSServerConfig tls;
  // path → the subprotocol the client must offer there. A request for
  // another path is answered 404 Not Found; one that is not a WebSocket
  // upgrade, or does not offer the path's subprotocol, 400 Bad Request.
  std::map<std::string, std::string> paths;
  // Called for every upgraded connection, on the task that did its
  // handshake, while the listener holds its lock: it must return promptly
  // (hand the WebSocket to a task; a yamux session starts its own). It is
  // never called once Stop has returned.
  std::function<void(std::shared_ptr<WebSocket>, Handshake)> on_accept;
};

class Listener {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Listener>> Start(ListenerOptions options);
  // Stops the listener.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const;
  // "127.0.0.1:43121", with the port actually bound.
  std::string Address() const;
  // Stops accepting and drops connections still in their handshake.
  // Connections already handed to on_accept belong to their owners and live
  // on. Must not be called from on_accept.
  void Stop();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vonra::transport::wss
