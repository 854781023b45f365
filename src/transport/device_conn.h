// DeviceConn: the multiplexed connection to the relay. Everything the agent
// and the ssh command exchange with the relay travels on streams of one such
// connection, whichever transport carries it (QUIC, or yamux over a
// WebSocket); the code above does not know which.
//
// Any number of tasks may open, accept and use streams at once (one task per
// stream); Close may come from any task. Once the connection has ended —
// Close, the relay closing it, a failed network — Done fires and every
// pending and later AcceptStream and OpenStreamSync fails, as do the streams.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "transport/stream.h"

namespace vonra::transport {

class DeviceConn {
 public:
  virtual ~DeviceConn() = default;

  // Waits for the next stream the relay opens.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx) = 0;

  // Closes the whole connection and all its streams.
  [[nodiscard]] virtual Result<void> Close() = 0;

  // Fires once, when the connection has ended for whatever reason.
  virtual Signal& Done() = 0;

  // Opens a new stream towards the relay, waiting while the relay's stream
  // limit is spent (until ctx ends).
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> OpenStreamSync(const Context& ctx) = 0;
};

}  // namespace vonra::transport
