/*
 * Implements the in-memory pipe as two Channels, one per direction, each a byte deque guarded by
 * its own mutex and condition variable. The two Ends made by MakePipe hold the same channels
 * swapped, so one end's outgoing channel is the other's incoming. Reader and writer wait on a
 * channel's condition variable and wake each other after every change.
 */
#include "transport/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vonra::transport {
namespace {

// One direction of the pipe.
struct Channel {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<char> buffer;
  bool closed = false;   // the writer ended this direction
  bool aborted = false;  // the whole pipe was torn down
};

class End final : public PipeEnd {
 public:
  End(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::size_t capacity)
      : in_(std::move(in)), out_(std::move(out)), capacity_(capacity) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(in_->mu);
    in_->changed.wait(lock, [&] { return !in_->buffer.empty() || in_->closed || in_->aborted; });
    if (in_->aborted) return Fail(Error("pipe aborted"));
    // Buffered bytes are still delivered after Close; kEOF comes only once the closed direction is
    // drained, whereas an abort discards what is left.
    if (in_->buffer.empty()) return Fail(Error(kEOF));
    std::size_t n = std::min(buf.size(), in_->buffer.size());
    std::copy_n(in_->buffer.begin(), n, buf.begin());
    in_->buffer.erase(in_->buffer.begin(), in_->buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // Wakes a writer blocked on a full buffer.
    in_->changed.notify_all();
    return n;
  }

  Result<void> Write(std::string_view data) override {
    std::unique_lock lock(out_->mu);
    while (!data.empty()) {
      out_->changed.wait(
          lock, [&] { return out_->buffer.size() < capacity_ || out_->closed || out_->aborted; });
      if (out_->aborted) return Fail(Error("pipe aborted"));
      if (out_->closed) return Fail(Error("write on closed pipe"));
      // Writes in chunks that fit the free room: with the default 64 KiB capacity, a 100 KiB write
      // into an empty buffer queues 64 KiB, then waits and adds whatever the reader frees until
      // the rest fits.
      std::size_t n = std::min(data.size(), capacity_ - out_->buffer.size());
      out_->buffer.insert(out_->buffer.end(), data.begin(),
                          data.begin() + static_cast<std::ptrdiff_t>(n));
      data.remove_prefix(n);
      out_->changed.notify_all();
    }
    return Ok();
  }

  Result<void> Close() override {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
    out_->changed.notify_all();
    return Ok();
  }

  bool Abandoned() const override {
    std::lock_guard lock(in_->mu);
    return in_->aborted;
  }

  void Abort() override {
    // Locks one channel at a time, so two ends aborting at once never hold two mutexes together.
    for (auto* ch : {in_.get(), out_.get()}) {
      std::lock_guard lock(ch->mu);
      ch->aborted = true;
      ch->changed.notify_all();
    }
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
  std::size_t capacity_;
};

}  // namespace

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(std::size_t capacity) {
  auto a_to_b = std::make_shared<Channel>();
  auto b_to_a = std::make_shared<Channel>();
  return {std::make_shared<End>(b_to_a, a_to_b, capacity),
          std::make_shared<End>(a_to_b, b_to_a, capacity)};
}

}  // namespace vonra::transport
