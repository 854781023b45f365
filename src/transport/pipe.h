// An in-memory stream pair: what one end writes the other reads. Used where
// two parts of one process talk as relay and agent would (tests, benchmarks).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "transport/stream.h"

namespace vonra::transport {

// Ends of a pipe also offer Abort: it ends both directions at once, failing
// blocked and later calls on both ends with "pipe aborted" — what a dropped
// connection does to its streams.
class PipeEnd : public Stream {
 public:
  virtual void Abort() = 0;
  void Reset() override { Abort(); }
};

// Two connected ends. Each direction buffers at most `capacity` bytes; a
// writer blocks while the buffer is full, like a stream whose peer's window
// is spent.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(std::size_t capacity = 64 *
                                                                                              1024);

}  // namespace vonra::transport
