// The room that request bodies may take while the HTTP proxy holds them
// before sending them on (in memory or in spool files), shared by every
// request of the agent. Without it, anyone who can send requests through the
// relay could fill the temporary folder — memory, on many machines — with
// bodies of the largest size, many at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vonra::agent {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes of room; false, taking nothing, when that would pass the
  // limit.
  bool Take(std::uint64_t n);
  // Gives back room taken before.
  void Give(std::uint64_t n);

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t InUse() const { return used_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The room one request holds, given back when it goes.
class BodyRoom {
 public:
  explicit BodyRoom(BodyBudget* budget) : budget_(budget) {}
  ~BodyRoom() { Release(); }
  BodyRoom(const BodyRoom&) = delete;
  BodyRoom& operator=(const BodyRoom&) = delete;

  // Takes `n` more bytes of room; false when the budget has none.
  bool Grow(std::uint64_t n);
  void Release();
  std::uint64_t Held() const { return held_; }

 private:
  BodyBudget* budget_;  // null: no budget applies
  std::uint64_t held_ = 0;
};

// A byte count as people read a limit: "1073741824 bytes (1 GiB)" for whole
// mebibytes and gibibytes, "1000 bytes" otherwise.
std::string DescribeBytes(std::uint64_t n);

}  // namespace vonra::agent
