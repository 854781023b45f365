// A place for a large request body while it is received in full before it is
// sent on: an owner-only temporary file that nobody else can open and that
// disappears when the spool is destroyed, also if the process dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace vonra::agent {

class BodySpool {
 public:
  virtual ~BodySpool() = default;

  // Adds `data` at the end.
  [[nodiscard]] virtual Result<void> Append(std::string_view data) = 0;
  // Reads up to `size` bytes from `offset` into `buffer`; 0 at the end.
  [[nodiscard]] virtual Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer,
                                                   std::size_t size) = 0;
  std::uint64_t Size() const { return size_; }

 protected:
  std::uint64_t size_ = 0;
};

// A new, empty spool in the platform's temporary folder.
[[nodiscard]] Result<std::unique_ptr<BodySpool>> NewBodySpool();

}  // namespace vonra::agent
