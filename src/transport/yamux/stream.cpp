// Stream operations: reading with window updates, writing within the peer's
// window, half-close and reset.
#include <algorithm>
#include <cstring>

#include "transport/yamux/core.h"

namespace vonra::transport::yamux {
namespace detail {
namespace {

// Bytes per data frame: large enough that headers and writer hand-offs cost
// little, small enough that streams sharing the connection take turns.
constexpr std::size_t kMaxDataFrame = 64 * 1024;

}  // namespace

void RecvBuffer::Append(std::string chunk) {
  size_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

std::size_t RecvBuffer::Take(std::span<char> out) {
  std::size_t copied = 0;
  while (copied < out.size() && head_ < chunks_.size()) {
    const std::string& chunk = chunks_[head_];
    std::size_t n = std::min(out.size() - copied, chunk.size() - head_offset_);
    std::memcpy(out.data() + copied, chunk.data() + head_offset_, n);
    copied += n;
    head_offset_ += n;
    if (head_offset_ == chunk.size()) {
      ++head_;
      head_offset_ = 0;
    }
  }
  size_ -= copied;
  if (head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
  } else if (head_ > 16) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return copied;
}

void RecvBuffer::Clear() {
  std::vector<std::string>().swap(chunks_);
  head_ = head_offset_ = size_ = 0;
}

Result<std::size_t> SessionCore::Read(StreamState& st, std::span<char> buf) {
  if (buf.empty()) return 0;
  Lock lock(mu_);
  st.cv.wait(lock, [&] { return !st.buffer.empty() || st.reset || st.remote_closed || closed_; });
  if (st.reset) return Fail(kStreamReset);
  if (!st.buffer.empty()) {
    std::size_t n = st.buffer.Take(buf);
    // Once the peer has ended its direction it sends nothing more, so it
    // needs no more window.
    if (!st.remote_closed && !closed_) sendWindowUpdateLocked(st, 0);
    return n;
  }
  if (st.remote_closed) return Fail(kEOF);
  return Fail(closedError());
}

Result<void> SessionCore::Write(StreamState& st, std::span<const std::string_view> pieces) {
  Lock lock(mu_);
  std::size_t piece = 0;
  std::string_view data = pieces.empty() ? std::string_view() : pieces[0];
  auto more = [&] {
    while (data.empty() && piece + 1 < pieces.size())
      data = pieces[++piece];
    return !data.empty();
  };
  while (more()) {
    st.cv.wait(lock, [&] { return st.send_window > 0 || st.reset || st.local_closed || closed_; });
    if (st.reset) return Fail(kStreamReset);
    if (st.local_closed) return Fail(kStreamClosed);
    if (closed_) return Fail(closedError());
    // As many frames as the window allows, written together; their
    // payloads stay in the caller's buffers until they are out.
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    while (more() && st.send_window > 0) {
      std::size_t n =
          std::min({data.size(), kMaxDataFrame, static_cast<std::size_t>(st.send_window)});
      st.send_window -= n;
      last = enqueueLocked(EncodeFrame(FrameType::kData, 0, st.id, static_cast<std::uint32_t>(n)),
                           data.substr(0, n), /*waited=*/true);
      if (first == 0) first = last;
      data.remove_prefix(n);
    }
    if (auto written = waitWritten(lock, first, last); !written) {
      // Frames given up leave a gap in what the peer gets: the stream
      // cannot go on, and the peer learns so by its reset.
      if (written.error().Is(kWriteTimeout) && !closed_) resetLocked(st, true);
      return written;
    }
  }
  return Ok();
}

Result<void> SessionCore::CloseStream(StreamState& st, bool wait) {
  Lock lock(mu_);
  if (st.local_closed || st.reset) return Ok();
  if (closed_) return Fail(closedError());
  st.local_closed = true;
  st.cv.notify_all();  // a writer blocked on the window fails now
  std::uint64_t seq =
      enqueueLocked(EncodeFrame(FrameType::kWindowUpdate, kFlagFIN, st.id, 0), {}, wait);
  if (st.remote_closed) {
    removeLocked(st);
  } else if (config_.stream_close_timeout.count() > 0 && st.in_table) {
    st.close_timer = addTimerLocked(config_.stream_close_timeout, TimerKind::kClose, st);
  }
  if (!wait) return Ok();
  auto written = waitWritten(lock, seq);
  // A FIN that never went out: the peer would wait for it in vain.
  if (!written && written.error().Is(kWriteTimeout) && !closed_) resetLocked(st, true);
  return written;
}

void SessionCore::ResetStream(StreamState& st) {
  Lock lock(mu_);
  if (closed_ || st.reset) return;
  if (!st.in_table) return;  // both directions ended already: nothing to abandon
  resetLocked(st, true);
}

bool SessionCore::StreamAbandoned(const StreamState& st) const {
  Lock lock(mu_);
  return st.reset || closed_;
}

}  // namespace detail

Stream::Stream(std::shared_ptr<detail::SessionCore> core,
               std::shared_ptr<detail::StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Stream::~Stream() {
  // A stream dropped without Close still ends our direction, so the peer
  // is not left waiting; nothing waits for the frame to go out.
  (void)core_->CloseStream(*state_, /*wait=*/false);
}

Result<std::size_t> Stream::Read(std::span<char> buf) {
  return core_->Read(*state_, buf);
}

Result<void> Stream::Write(std::string_view data) {
  return core_->Write(*state_, std::span<const std::string_view>(&data, 1));
}

Result<void> Stream::WriteV(std::span<const std::string_view> pieces) {
  return core_->Write(*state_, pieces);
}

Result<void> Stream::Close() {
  return core_->CloseStream(*state_, /*wait=*/true);
}

void Stream::Reset() {
  core_->ResetStream(*state_);
}

bool Stream::Abandoned() const {
  return core_->StreamAbandoned(*state_);
}

std::uint32_t Stream::StreamID() const {
  return state_->id;
}

}  // namespace vonra::transport::yamux
