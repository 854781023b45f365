// Stream: one bidirectional byte stream of a device connection (a QUIC
// stream, a yamux stream), as blocking calls.
//
// Threading: one task reads and one task writes a stream at a time; Close,
// and the teardown of the connection underneath, may come from any task and
// wake a blocked reader or writer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace vonra::transport {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (which is not empty) and returns how
  // many. Fails with an error of kind kEOF once the peer has ended its
  // sending direction and everything it sent has been read.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;

  // Writes all of `data`, blocking while the peer's window is spent.
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;

  // Writes `pieces` one after the other, as one Write of them joined would.
  // Streams that can hand several pieces to the system at once (a WebSocket
  // sends them as one message) spare the caller the joining.
  [[nodiscard]] virtual Result<void> WriteV(std::span<const std::string_view> pieces);

  // Ends our sending direction: the peer reads end of stream once it has
  // read what was written. Reading goes on until the peer ends its own
  // direction. A second Close does nothing.
  [[nodiscard]] virtual Result<void> Close() = 0;

  // Abandons the stream in both directions at once: the peer sees it reset
  // (where the transport can say so), and blocked and later calls on this
  // end fail. Streams that cannot be reset end our direction instead.
  virtual void Reset() { (void)Close(); }

  // Whether the peer can no longer be reached on this stream: it reset the
  // stream, or the connection underneath ended. An orderly end of the
  // peer's direction does not count. Cheap enough to poll: work done on the
  // stream's behalf (a local request still waiting for its answer) checks
  // it to stop early.
  virtual bool Abandoned() const { return false; }
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives kEOF; one that ends part-way gives kUnexpectedEOF (io.ReadFull's
// rule). Other errors pass through unchanged.
[[nodiscard]] Result<void> ReadFull(Stream& stream, std::span<char> buf);

}  // namespace vonra::transport
