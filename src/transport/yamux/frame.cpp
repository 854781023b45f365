/*
 * Packs and unpacks the 12-byte yamux header with big-endian helpers: EncodeHeader writes each
 * field through put16 and put32, DecodeHeader reads them back through get, and EncodeFrame puts a
 * header and an optional payload into one string.
 */
#include "transport/yamux/frame.h"

namespace vonra::transport::yamux {
namespace {

void put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void put32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Builds the value most significant byte first; the unsigned char cast keeps bytes above 0x7F from
// sign-extending, so the bytes 0x01 0xFF give 0x01FF.
std::uint32_t get(const char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

void EncodeHeader(const Header& h, char* out) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

Header DecodeHeader(const char* in) {
  Header h;
  h.version = static_cast<std::uint8_t>(in[0]);
  h.type = static_cast<std::uint8_t>(in[1]);
  h.flags = static_cast<std::uint16_t>(get(in + 2, 2));
  h.stream_id = get(in + 4, 4);
  h.length = get(in + 8, 4);
  return h;
}

std::string EncodeFrame(FrameType type, std::uint16_t flags, std::uint32_t stream_id,
                        std::uint32_t length, std::string_view payload) {
  // Zero-filled and sized for header plus payload; `length` goes into the header as given, not
  // taken from the payload, so a window update or go-away carries its own number with no payload
  // bytes.
  std::string frame(kHeaderSize + payload.size(), '\0');
  EncodeHeader({kProtoVersion, static_cast<std::uint8_t>(type), flags, stream_id, length},
               frame.data());
  payload.copy(frame.data() + kHeaderSize, payload.size());
  return frame;
}

}  // namespace vonra::transport::yamux
