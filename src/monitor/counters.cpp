#include "monitor/counters.h"

#include <algorithm>

namespace vonra::monitor {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Passes every call on to the stream it wraps and counts what went through.
class CountingStream final : public transport::Stream {
 public:
  CountingStream(std::shared_ptr<transport::Stream> inner, ByteCounts& counts,
                 std::shared_ptr<ByteCounts> owned = nullptr)
      : inner_(std::move(inner)), counts_(counts), owned_(std::move(owned)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n) counts_.in.fetch_add(static_cast<std::int64_t>(*n), kRelaxed);
    return n;
  }
  Result<void> Write(std::string_view data) override {
    auto r = inner_->Write(data);
    if (r) counts_.out.fetch_add(static_cast<std::int64_t>(data.size()), kRelaxed);
    return r;
  }
  Result<void> WriteV(std::span<const std::string_view> pieces) override {
    auto r = inner_->WriteV(pieces);
    if (r) {
      std::int64_t n = 0;
      for (std::string_view piece : pieces)
        n += static_cast<std::int64_t>(piece.size());
      counts_.out.fetch_add(n, kRelaxed);
    }
    return r;
  }
  Result<void> Close() override { return inner_->Close(); }
  void Reset() override { inner_->Reset(); }
  bool Abandoned() const override { return inner_->Abandoned(); }

 private:
  std::shared_ptr<transport::Stream> inner_;
  ByteCounts& counts_;
  std::shared_ptr<ByteCounts> owned_;  // null when the caller keeps counts_ alive
};

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds d) {
  if (d < d.zero()) d = d.zero();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const auto ms_above = (us + 999) / 1000;  // a bucket holds durations up to its bound
  const auto* bucket = std::lower_bound(kBucketsMs.begin(), kBucketsMs.end(), ms_above);
  counts_[static_cast<std::size_t>(bucket - kBucketsMs.begin())].fetch_add(1, kRelaxed);
  sum_us_.fetch_add(us, kRelaxed);
}

Histogram::Copy Histogram::Get() const {
  Copy copy;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    copy.counts[i] = counts_[i].load(kRelaxed);
    copy.count += copy.counts[i];
  }
  copy.sum_us = sum_us_.load(kRelaxed);
  return copy;
}

std::string_view StreamTypeName(StreamType type) {
  switch (type) {
    case StreamType::kHTTPRequest:
      return "http_request";
    case StreamType::kBatchCommand:
      return "batch_command";
    case StreamType::kSSHRequest:
      return "ssh_request";
    case StreamType::kOther:
      break;
  }
  return "other";
}

void Counters::Connected() {
  connects_.fetch_add(1, kRelaxed);
}

void Counters::Reconnecting(std::string_view reason) {
  reconnects_.fetch_add(1, kRelaxed);
  std::lock_guard lock(reasons_mu_);
  reasons_.push_back({std::chrono::system_clock::now(), std::string(reason)});
  while (reasons_.size() > kReconnectReasons)
    reasons_.pop_front();
}

void Counters::StreamServed(StreamType type) {
  streams_[static_cast<std::size_t>(type)].fetch_add(1, kRelaxed);
}

Counters::Copy Counters::Get() const {
  Copy copy;
  copy.connects = connects_.load(kRelaxed);
  copy.reconnects = reconnects_.load(kRelaxed);
  {
    std::lock_guard lock(reasons_mu_);
    copy.reasons.assign(reasons_.begin(), reasons_.end());
  }
  for (std::size_t i = 0; i < kStreamTypes; ++i)
    copy.streams[i] = streams_[i].load(kRelaxed);
  copy.bytes_in = bytes.in.load(kRelaxed);
  copy.bytes_out = bytes.out.load(kRelaxed);
  copy.requests_in_flight = requests_in_flight.load(kRelaxed);
  copy.first_byte = first_byte.Get();
  copy.total = total.Get();
  copy.chunk_gap = chunk_gap.Get();
  return copy;
}

Counters& ProcessCounters() {
  static Counters counters;
  return counters;
}

std::shared_ptr<transport::Stream> Counted(std::shared_ptr<transport::Stream> inner,
                                           ByteCounts& counts) {
  return std::make_shared<CountingStream>(std::move(inner), counts);
}

std::shared_ptr<transport::Stream> Counted(std::shared_ptr<transport::Stream> inner,
                                           std::shared_ptr<ByteCounts> counts) {
  ByteCounts& ref = *counts;
  return std::make_shared<CountingStream>(std::move(inner), ref, std::move(counts));
}

}  // namespace vonra::monitor
