// Frames of the relay protocol: a 4-byte big-endian length, then that many
// bytes of body (one JSON value). Every control message between agent and
// relay travels as one frame on a stream of its own; a frame may be followed
// by raw bytes on the same stream, which the reader leaves unread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/stream.h"

namespace vonra::wire {

// The largest body either side accepts: a peer can never make us allocate
// more than this for one frame.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;

inline const ErrorKind kMessageTooLarge{"message too large"};

// Writes one frame with two write calls (prefix, then body). A body over the
// limit is refused with kMessageTooLarge before anything is written; a failed
// prefix write leaves the body unwritten.
[[nodiscard]] Result<void> WriteFrame(transport::Stream& stream, std::string_view body);

// Reads exactly one frame and returns its body. A stream that ends before
// the frame, or right after a prefix announcing a non-empty body, gives kEOF;
// one that ends inside the prefix or the body gives kUnexpectedEOF. A prefix
// over the limit gives kMessageTooLarge without reading or allocating the
// body (the stream is then mid-frame: the caller closes it).
[[nodiscard]] Result<std::string> ReadFrame(transport::Stream& stream);

}  // namespace vonra::wire
