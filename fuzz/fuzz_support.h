// What the fuzz programs share: the check that ends a run when an invariant
// breaks, and a stream that hands the fuzzer's input to readers of a
// transport::Stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "transport/stream.h"

namespace vonra::fuzz {

// An invariant of the code under test: when it does not hold, the run ends
// as a crash, which libFuzzer records with the input that caused it.
inline void Require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Hands out `input` in reads of at most `chunk` bytes, then reports the end
// of the stream; writes are accepted and dropped. Short reads make the
// readers' loops over partial reads run as they do on a real connection.
class InputStream final : public transport::Stream {
 public:
  InputStream(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (input_.empty()) return Fail(Error(kEOF));
    const std::size_t n = std::min({buf.size(), chunk_, input_.size()});
    std::copy_n(input_.data(), n, buf.data());
    input_.remove_prefix(n);
    return n;
  }
  Result<void> Write(std::string_view) override { return Ok(); }
  Result<void> Close() override { return Ok(); }

  // The bytes not read yet.
  std::string_view Rest() const { return input_; }

 private:
  std::string_view input_;
  const std::size_t chunk_;
};

}  // namespace vonra::fuzz
