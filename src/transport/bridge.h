// Two streams joined byte for byte, as the SSH bridge on the agent and the
// ssh command's loopback end both do: each direction copies in a task of its
// own, and the join is over when the first direction ends.
#pragma once

#include <memory>

#include "base/result.h"
#include "transport/stream.h"

namespace vonra::transport {

// Copies `a` to `b` and `b` to `a` at once, each until its read ends or a
// read or write fails, and returns when the first of the two has ended. The
// other copy task holds both streams and ends on its own once the caller
// closes or aborts one of them. When the system refuses a copy task, both
// streams are reset (ending a copy already started) and that is returned.
[[nodiscard]] Result<void> BridgeUntilFirstEnds(const std::shared_ptr<Stream>& a,
                                                const std::shared_ptr<Stream>& b);

}  // namespace vonra::transport
