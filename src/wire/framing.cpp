#include "wire/framing.h"

#include <array>
#include <cstdint>

namespace vonra::wire {

Result<void> WriteFrame(transport::Stream& stream, std::string_view body) {
  if (body.size() > kMaxMessageSize) return Fail(Error(kMessageTooLarge));
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<char, 4> prefix = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                      static_cast<char>(n >> 8), static_cast<char>(n)};
  // The prefix, then the body: two writes where the stream takes them one
  // by one, one message or packet where it can take both at once.
  const std::string_view pieces[] = {{prefix.data(), prefix.size()}, body};
  return stream.WriteV(pieces);
}

Result<std::string> ReadFrame(transport::Stream& stream) {
  std::array<char, 4> prefix{};
  if (auto r = transport::ReadFull(stream, prefix); !r) return Fail(r.error());
  std::uint32_t n = 0;
  for (char c : prefix)
    n = (n << 8) | static_cast<unsigned char>(c);
  if (n > kMaxMessageSize) return Fail(Error(kMessageTooLarge));
  std::string body(n, '\0');
  if (auto r = transport::ReadFull(stream, body); !r) return Fail(r.error());
  return body;
}

}  // namespace vonra::wire
