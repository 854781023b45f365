// What a WebSocket handle works on: the protocol state of one connection,
// private to this folder. StreamCore (stream_core.h) is the one in use,
// the WebSocket protocol over a socket and OpenSSL done on the callers' own
// threads; the interface keeps the handle apart from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vonra::transport::wss::detail {

class Core {
 public:
  virtual ~Core() = default;

  // The operations behind WebSocket (see websocket.h).
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // `pieces`, in order, as one message (binary, or text when `text`).
  [[nodiscard]] virtual Result<void> Write(std::span<const std::string_view> pieces, bool text) = 0;
  [[nodiscard]] virtual Result<void> Close(std::uint16_t status, std::string_view reason) = 0;
  virtual void Abort(Error why) = 0;
  virtual const std::string& Subprotocol() const = 0;
};

}  // namespace vonra::transport::wss::detail
