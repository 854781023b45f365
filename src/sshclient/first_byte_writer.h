// An output sink that notices the first byte passing through it: the ssh
// client's standard output goes through one, so that the moment the remote
// side first answers can be measured without holding the output back.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace vonra::sshclient {

struct FirstByteWriter {
  // Receives the bytes.
  std::function<Result<std::size_t>(std::string_view)> w;
  // Called before every non-empty write (may be empty); the action given
  // makes itself take effect once.
  std::function<void()> onFirst;

  // Calls onFirst for a write of one byte or more, then hands the bytes to
  // `w` and returns its result unchanged.
  [[nodiscard]] Result<std::size_t> Write(std::string_view p) const {
    if (!p.empty() && onFirst) onFirst();
    return w(p);
  }
};

}  // namespace vonra::sshclient
