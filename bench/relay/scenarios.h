// The three measurements, each against one HTTP endpoint: the local service
// itself (direct) or the relay's front door (through the devstack and the
// agent).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "child.h"
#include "local_service.h"

namespace vonra::bench {

// Where requests go: host and port, and the prefix that turns a service path
// into a request target there ("" direct, "/d/<id>/ollama" at the front door).
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string prefix;
  std::string Target(std::string_view path) const { return prefix + std::string(path); }
};

// The processes one figure is read from: one program, or all the processes
// of one (sshd serves a connection with several). Memory and CPU time are
// summed over the group.
using Group = std::vector<pid_t>;

struct Download {
  double seconds = 0;
  double mib_per_s = 0;
  std::vector<long> start_rss_kib;    // per watched group, as it began
  std::vector<long> peak_rss_kib;     // per watched group, while it ran
  std::vector<double> cpu_s_per_gib;  // per watched group
};
// One GET of `bytes` bytes from /bytes/<n>, read to its end; the groups in
// `watch` are sampled for their resident memory meanwhile.
[[nodiscard]] Result<Download> MeasureDownload(const Endpoint& at, std::uint64_t bytes,
                                               const std::vector<Group>& watch);

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  std::vector<double> cpu_us_per_request;  // per watched group, per round
};
// `count` rounds of GETs of /tiny, one to each endpoint of `in_turn` per
// round, so that all see the machine in the same state; one Latency per
// endpoint. Each request is timed from connect (or send, on a kept-alive
// connection) to the last byte of the answer. The CPU time of the groups in
// `watch` is counted per round.
[[nodiscard]] Result<std::vector<Latency>> MeasureLatency(const std::vector<Endpoint>& in_turn,
                                                          int count, bool keep_alive,
                                                          const std::vector<Group>& watch = {});

struct Held {
  int requests = 0;          // sent, each on its own connection
  int peak_in_flight = 0;    // the most that reached the service at once
  int answered = 0;          // 200 "released" after the release
  std::string failures;      // how the others ended, counted
  double settle_s = 0;       // from the first request to a steady number in flight
  double drain_s = 0;        // from the release to the last answer
  std::vector<Memory> idle;  // per watched group, before
  std::vector<Memory> open;  // per watched group, with the requests held
};
// `count` GETs of /hold at once, held by `service` until the number that
// reached it stops growing; memory of `watch` is read idle and then with them
// open; then all are released and read back.
[[nodiscard]] Result<Held> MeasureHeld(const Endpoint& at, int count, LocalService& service,
                                       const std::vector<Group>& watch);

// The memory of a group, summed (VmHWM too: an upper bound of its peak).
[[nodiscard]] Result<Memory> ReadMemory(const Group& group);
// The CPU time of a group so far, summed.
double CPUSeconds(const Group& group);

}  // namespace vonra::bench
