/*
 * Provides the default WriteV as successive Writes, and ReadFull, which loops on Read until the
 * buffer is full.
 */
#include "transport/stream.h"

namespace vonra::transport {

Result<void> Stream::WriteV(std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    // Stops at the first failure; pieces already written stay written.
    if (auto r = Write(piece); !r) return r;
  }
  return Ok();
}

Result<void> ReadFull(Stream& stream, std::span<char> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = stream.Read(buf.subspan(have));
    if (!n) {
      // An end after some bytes becomes kUnexpectedEOF, while an end before any byte keeps kEOF.
      // An empty buf returns Ok without reading.
      if (have > 0 && n.error().Is(kEOF)) return Fail(Error(kUnexpectedEOF));
      return Fail(n.error());
    }
    have += *n;
  }
  return Ok();
}

}  // namespace vonra::transport
