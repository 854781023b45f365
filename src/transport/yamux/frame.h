// The yamux wire format: every frame starts with a 12-byte header (version,
// type, flags, stream id, length; numbers big-endian), and only data frames
// carry bytes after it. What `length` means depends on the type: the number
// of data bytes, a window increment, a ping's opaque value, or a go-away code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vonra::transport::yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// The receive window every stream starts with, in both directions.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Flags ride on data and window-update frames (SYN and ACK also on pings).
inline constexpr std::uint16_t kFlagSYN = 1;  // opens a stream / asks for a pong
inline constexpr std::uint16_t kFlagACK = 2;  // accepts a stream / answers a ping
inline constexpr std::uint16_t kFlagFIN = 4;  // ends the sender's direction
inline constexpr std::uint16_t kFlagRST = 8;  // resets the stream

enum class GoAwayCode : std::uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  std::uint8_t version = kProtoVersion;
  std::uint8_t type = 0;  // a FrameType, kept raw so unknown values can be reported
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

// Writes `h` into the first kHeaderSize bytes of `out`.
void EncodeHeader(const Header& h, char* out);
// Reads a header from the first kHeaderSize bytes of `in`.
Header DecodeHeader(const char* in);

// A whole frame: the header for (type, flags, id, length) followed by
// `payload` (only data frames have one, and then length is its size).
std::string EncodeFrame(FrameType type, std::uint16_t flags, std::uint32_t stream_id,
                        std::uint32_t length, std::string_view payload = {});

}  // namespace vonra::transport::yamux
