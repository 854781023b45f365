// What the agent has done since it started, counted where it happens:
// connections and why they ended, streams served by type, bytes each way,
// proxied HTTP requests in flight and their timing. Counting is relaxed
// atomics only — no lock and no allocation on the path bytes take — so it
// costs nothing next to the work it counts. The status endpoint reads a copy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/stream.h"

namespace vonra::monitor {

// Upper bounds of the time histograms' buckets, in milliseconds; one more
// bucket takes what lies above the last.
inline constexpr std::array<std::int64_t, 14> kBucketsMs = {
    1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000};

// A distribution of durations in fixed buckets.
class Histogram {
 public:
  struct Copy {
    // Per bucket (not cumulative), the last one above kBucketsMs.back().
    std::array<std::int64_t, kBucketsMs.size() + 1> counts{};
    std::int64_t count = 0;
    std::int64_t sum_us = 0;  // all observations together, microseconds
  };

  void Observe(std::chrono::nanoseconds d);
  Copy Get() const;

 private:
  std::array<std::atomic<std::int64_t>, kBucketsMs.size() + 1> counts_{};
  std::atomic<std::int64_t> sum_us_{0};
};

// Which lane of the relay's streams a stream was.
enum class StreamType { kHTTPRequest, kBatchCommand, kSSHRequest, kOther };
inline constexpr std::size_t kStreamTypes = 4;
// "http_request", "batch_command", "ssh_request", "other".
std::string_view StreamTypeName(StreamType type);

// Bytes through streams, read and written.
struct ByteCounts {
  std::atomic<std::int64_t> in{0};
  std::atomic<std::int64_t> out{0};
};

// One reason a connection or an attempt ended, and when.
struct Reconnect {
  std::chrono::system_clock::time_point at;
  std::string reason;
};

// The reasons kept: the newest ones.
inline constexpr std::size_t kReconnectReasons = 8;

class Counters {
 public:
  struct Copy {
    std::int64_t connects = 0;
    std::int64_t reconnects = 0;
    std::vector<Reconnect> reasons;  // oldest first
    std::array<std::int64_t, kStreamTypes> streams{};
    std::int64_t bytes_in = 0;
    std::int64_t bytes_out = 0;
    std::int64_t requests_in_flight = 0;
    Histogram::Copy first_byte;
    Histogram::Copy total;
    Histogram::Copy chunk_gap;
  };

  // A connection registered.
  void Connected();
  // A connection or an attempt ended with `reason`; the agent tries again.
  void Reconnecting(std::string_view reason);
  void StreamServed(StreamType type);

  // The bytes of every stream served.
  ByteCounts bytes;
  // Proxied HTTP requests being served now.
  std::atomic<std::int64_t> requests_in_flight{0};
  // From the request sent to the service until its answer's head.
  Histogram first_byte;
  // From the request sent until the answer's last byte was passed on.
  Histogram total;
  // Between two pieces of one answer's body (a model's tokens).
  Histogram chunk_gap;

  Copy Get() const;

 private:
  std::atomic<std::int64_t> connects_{0};
  std::atomic<std::int64_t> reconnects_{0};
  std::array<std::atomic<std::int64_t>, kStreamTypes> streams_{};
  mutable std::mutex reasons_mu_;  // taken once per reconnection, never on the byte path
  std::deque<Reconnect> reasons_;
};

// The counters of this process, which the agent writes.
Counters& ProcessCounters();

// `inner`, with every byte read and written added to `counts` (which must
// outlive the stream). One allocation per stream; nothing per read or write.
std::shared_ptr<transport::Stream> Counted(std::shared_ptr<transport::Stream> inner,
                                           ByteCounts& counts);
// The same, keeping `counts` alive as long as the stream.
std::shared_ptr<transport::Stream> Counted(std::shared_ptr<transport::Stream> inner,
                                           std::shared_ptr<ByteCounts> counts);

}  // namespace vonra::monitor
