// Data for byte-stream tests: a deterministic pattern to send, a hash to
// compare what arrived, and reading a stream to its end. The Go interop
// peers make the same pattern for a seed, so both sides can check each
// other's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/stream.h"

namespace vonra::support {

// Bytes that differ from position to position and from seed to seed, so a
// lost, doubled, reordered or mixed-up chunk shows.
inline std::string Pattern(std::size_t size, std::uint32_t seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// 64-bit FNV-1a of `data`.
inline std::uint64_t Fnv64a(std::string_view data) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Reads `s` until end of stream, `chunk` bytes at most per read; any other
// error fails the test and ends the reading.
inline std::string ReadAll(transport::Stream& s, std::size_t chunk = 32 * 1024) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(kEOF)) << n.error().Message();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

}  // namespace vonra::support
