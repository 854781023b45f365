// Result<T>: a value or an Error, returned beside results in place of
// exceptions. It is tl::expected (what became std::expected) with its monadic
// operations. tl::expected itself is not [[nodiscard]] and its monadic
// operations accept only tl::expected itself (not a derived type), so the
// functions that return a Result are marked [[nodiscard]] instead.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace vonra {

template <typename T>
using Result = tl::expected<T, Error>;

// The error side of a Result: `return Fail(Errorf("bad port {}", p));`
inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

// Success of a Result<void>.
inline Result<void> Ok() {
  return {};
}

}  // namespace vonra
