// The relay's end of a WebSocket written by hand on OpenSSL, for what our own
// accept side cannot be made to do: send frames of the test's choosing (pings
// with chosen payloads, floods of them), read the client's frames one by one
// as they are, or read nothing at all. Its TLS records pass through memory
// buffers over a plain SocketStream, so one task uses it at a time; Abort may
// come from any task.
//
//   auto [client, peer] = RawPeer::Connect(material);
//   peer->Send(ServerFrame(kOpPing, "hello"));
//   auto pong = peer->Next();   // {kOpPong, "hello"}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transport/tcp.h"
#include "transport/wss/websocket.h"
#include "wss_fixture.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vonra::transport::wss::testing {

inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// One frame as a server sends it: unmasked, FIN set.
std::string ServerFrame(std::uint8_t opcode, std::string_view payload);
// One frame whose first byte (FIN, reserved bits, opcode) is `first_byte`,
// with `payload` masked by `mask` when one is given: what no well-behaved
// server sends.
std::string Frame(std::uint8_t first_byte, std::string_view payload,
                  std::optional<std::string> mask = std::nullopt);

// A frame the client sent, unmasked.
struct RawFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

class RawPeer {
 public:
  // Our client dialled to a new peer, which requires and verifies the
  // client's certificate and agrees to the upgrade; both empty (and a test
  // failure added) when either side failed.
  static std::pair<std::shared_ptr<WebSocket>, std::unique_ptr<RawPeer>> Connect(
      const Material& material);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Sends `bytes` (frames) through TLS, blocking while the socket is full;
  // false once the connection failed.
  bool Send(std::string_view bytes);
  // The client's next frame; nothing once the connection failed or ended.
  std::optional<RawFrame> Next();
  // Drops the connection; a blocked Send or Next fails.
  void Abort();

 private:
  RawPeer(std::shared_ptr<SocketStream> socket, ssl_ctx_st* ctx);
  bool handshake();
  bool flush();
  // At least `n` plaintext bytes in in_.
  bool ensure(std::size_t n);

  std::shared_ptr<SocketStream> socket_;
  ssl_ctx_st* ctx_;
  ssl_st* ssl_;
  std::string in_;  // decrypted, not yet taken
};

}  // namespace vonra::transport::wss::testing
