/*
 * Runs the three relay measurements and reads the memory and CPU time of watched process groups
 * around them. MeasureDownload, MeasureLatency and MeasureHeld each open connections to an
 * Endpoint, time the exchange on a steady clock and check the answer's status and body before they
 * build a result. PeakSampler polls resident memory on a thread of its own while a download runs.
 * CPUMeter takes a CPU-time baseline when it is built and subtracts it in Spent, so each must be
 * built just before the timed work. The group-level ReadMemory and CPUSeconds add up the
 * per-process readings.
 */
#include "scenarios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "http_client.h"

namespace vonra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps the fraction, so a duration shorter than a microsecond is not cut to zero.
double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Reads the resident memory of `groups` every 20 ms on a task of its own and
// keeps the largest value of each, until it goes away.
class PeakSampler {
 public:
  explicit PeakSampler(std::vector<Group> groups)
      : groups_(std::move(groups)), peak_(groups_.size()) {
    // The thread starts only after groups_ and peak_ are built, because both are declared before
    // task_; every peak starts at zero.
    task_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~PeakSampler() { Stop(); }
  // Joins the thread once, and a later call, such as the one from the destructor, stops at the
  // joinable check. The last sample runs on the caller's thread after the join, so it cannot
  // overlap the loop, and it catches memory from after the final poll.
  void Stop() {
    if (!task_.joinable()) return;
    stop_ = true;
    task_.join();
    sample();
  }
  // MeasureDownload reads this after Stop, once the thread has been joined.
  const std::vector<long>& Peaks() const { return peak_; }

 private:
  void sample() {
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      // A group that cannot be read keeps its previous peak, or zero if it was never read.
      if (auto m = ReadMemory(groups_[i])) peak_[i] = std::max(peak_[i], m->rss_kib);
    }
  }
  std::vector<Group> groups_;
  std::vector<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// CPU time that some groups of processes spend from its making to Spent().
class CPUMeter {
 public:
  // The baselines are taken here, so anything done before construction is not counted.
  explicit CPUMeter(std::vector<Group> groups) : groups_(std::move(groups)) {
    for (const Group& g : groups_)
      start_.push_back(CPUSeconds(g));
  }
  // Seconds per group, each divided by `per`.
  std::vector<double> Spent(double per) const {
    std::vector<double> out;
    // Example: a group that had used 3.0 s at construction and 3.5 s now, with per = 0.25 (a
    // quarter GiB), gives 2.0 s per GiB.
    for (std::size_t i = 0; i < groups_.size(); ++i)
      out.push_back((CPUSeconds(groups_[i]) - start_[i]) / per);
    return out;
  }

 private:
  std::vector<Group> groups_;
  std::vector<double> start_;
};

// Stops at the first group that cannot be read, so the result has one entry for every group or is
// an error.
Result<std::vector<Memory>> readAll(const std::vector<Group>& groups) {
  std::vector<Memory> out;
  for (const Group& g : groups) {
    auto m = ReadMemory(g);
    if (!m) return Fail(m.error());
    out.push_back(*m);
  }
  return out;
}

}  // namespace

Result<Memory> ReadMemory(const Group& group) {
  // A group whose every process has gone is an error; one of several that
  // ended (a connection's helper) only leaves the sum.
  Memory sum;
  std::optional<Error> missing;
  bool any = false;
  for (pid_t pid : group) {
    auto m = ReadMemory(pid);
    if (!m) {
      missing = m.error();
      continue;
    }
    any = true;
    sum.rss_kib += m->rss_kib;
    sum.peak_kib += m->peak_kib;
    sum.threads += m->threads;
    sum.private_kib += m->private_kib;
  }
  // It fails only when no process could be read. An empty group has no error and returns a zero
  // sum.
  if (!any && missing) return Fail(*missing);
  return sum;
}

// A process whose CPU time cannot be read counts as zero, so this never fails.
double CPUSeconds(const Group& group) {
  double sum = 0;
  for (pid_t pid : group)
    sum += CPUSeconds(pid).value_or(0);
  return sum;
}

Result<Download> MeasureDownload(const Endpoint& at, std::uint64_t bytes,
                                 const std::vector<Group>& watch) {
  // The baseline is read before the sampler and the clock start, so it shows each group before the
  // request.
  auto before = readAll(watch);
  if (!before) return Fail(before.error());
  PeakSampler sampler(watch);
  const CPUMeter cpu(watch);
  const auto start = Clock::now();
  auto conn = Connection::Open(at.host, at.port);
  if (!conn) return Fail(conn.error());
  if (auto r = conn->Send(GetRequest(at.Target("/bytes/" + std::to_string(bytes)), false)); !r) {
    return Fail(r.error());
  }
  auto reply = conn->ReadReply(0);
  const auto end = Clock::now();
  // The sampler stops at the same moment the timing ends. Early returns stop it through the
  // destructor instead.
  sampler.Stop();
  if (!reply) return Fail(Wrap("download", reply.error()));
  if (reply->status != 200 || reply->body_bytes != bytes) {
    return Fail(
        Errorf("download: status {}, {} of {} bytes", reply->status, reply->body_bytes, bytes));
  }
  Download d;
  d.seconds = std::chrono::duration<double>(end - start).count();
  // Example: 1073741824 bytes in 2 s is 1024 MiB / 2 = 512 MiB/s.
  d.mib_per_s = static_cast<double>(bytes) / (1 << 20) / d.seconds;
  for (const Memory& m : *before)
    d.start_rss_kib.push_back(m.rss_kib);
  d.peak_rss_kib = sampler.Peaks();
  // CPU time is divided by the size in GiB, so 512 MiB gives per = 0.5 and doubles the raw
  // seconds.
  d.cpu_s_per_gib = cpu.Spent(static_cast<double>(bytes) / (1 << 30));
  return d;
}

Result<std::vector<Latency>> MeasureLatency(const std::vector<Endpoint>& in_turn, int count,
                                            bool keep_alive, const std::vector<Group>& watch) {
  const CPUMeter cpu(watch);
  const std::size_t paths = in_turn.size();
  std::vector<std::vector<double>> times(paths);
  // There is one optional connection per endpoint. With keep_alive it is opened once and reused in
  // later rounds. Without it, the connection is reset after each answer, so every round reconnects
  // inside the timed span.
  std::vector<std::optional<Connection>> kept(paths);
  for (int i = 0; i < count; ++i) {
    for (std::size_t p = 0; p < paths; ++p) {
      const Endpoint& at = in_turn[p];
      const auto start = Clock::now();
      if (!kept[p]) {
        auto conn = Connection::Open(at.host, at.port);
        if (!conn) return Fail(conn.error());
        kept[p] = std::move(*conn);
      }
      if (auto r = kept[p]->Send(GetRequest(at.Target("/tiny"), keep_alive)); !r) {
        return Fail(r.error());
      }
      auto reply = kept[p]->ReadReply();
      if (!reply) return Fail(Wrap(fmt::format("request {}", i + 1), reply.error()));
      if (reply->status != 200 || reply->body != "ok\n") {
        return Fail(Errorf("request {}: status {}: {:?}", i + 1, reply->status, reply->body));
      }
      if (!keep_alive) kept[p].reset();
      times[p].push_back(microseconds(Clock::now() - start));
    }
  }
  // Spent(count) gives seconds per round, and the factor 1e6 turns them into microseconds. A round
  // sends one request to every endpoint, so this is the CPU time of all endpoints together, and
  // each Latency gets the same vector.
  std::vector<double> cpu_us = cpu.Spent(count);
  for (double& c : cpu_us)
    c *= 1e6;
  std::vector<Latency> out;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    auto at_rank = [&](double q) {
      // Rank by truncation: with 100 samples, q = 0.99 picks index 99, the largest; with 1000
      // samples it picks index 990. The min keeps q·size inside the vector.
      return t[std::min(t.size() - 1, static_cast<std::size_t>(q * static_cast<double>(t.size())))];
    };
    out.push_back(Latency{.p50_us = at_rank(0.50),
                          .p99_us = at_rank(0.99),
                          .max_us = t.back(),
                          .cpu_us_per_request = cpu_us});
  }
  return out;
}

Result<Held> MeasureHeld(const Endpoint& at, int count, LocalService& service,
                         const std::vector<Group>& watch) {
  Held h;
  h.requests = count;
  auto idle = readAll(watch);
  if (!idle) return Fail(idle.error());
  h.idle = *idle;

  // The service holds before any request is sent, so none is answered early. Each failure path
  // below releases it again.
  service.Hold();
  const std::string request = GetRequest(at.Target("/hold"), false);
  std::vector<Connection> conns;
  conns.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto conn = Connection::Open(at.host, at.port);
    if (!conn) {
      service.Release();
      return Fail(Wrap(fmt::format("connection {}", i + 1), conn.error()));
    }
    if (auto r = conn->Send(request); !r) {
      service.Release();
      return Fail(r.error());
    }
    conns.push_back(std::move(*conn));
  }

  // Steady: all of them arrived, or the number has not moved for 1.5 s (a
  // transport that limits the streams the relay may open holds the rest
  // back at the relay).
  int last = -1;
  auto last_change = Clock::now();
  const auto give_up = start + 30s;
  for (;;) {
    const int now = service.Held();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    }
    // The loop stops when every request has arrived, when at least one has arrived and the number
    // has not changed for 1.5 s, or 30 s after the first connect. While none has arrived, only the
    // 30 s limit ends the wait.
    if (now == count || (now > 0 && Clock::now() - last_change > 1500ms) ||
        Clock::now() > give_up) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // This ends at the last change, not at the break, so the 1.5 s spent confirming the number is
  // not counted.
  h.settle_s = std::chrono::duration<double>(last_change - start).count();
  std::this_thread::sleep_for(200ms);  // let the processes finish setting each one up
  auto open = readAll(watch);
  // Memory and the peak are read before Release, while every request is still held open.
  h.peak_in_flight = service.PeakHeld();
  service.Release();
  // The memory error is checked only after Release, so a failed read does not leave the service
  // holding.
  if (!open) return Fail(open.error());
  h.open = *open;

  const auto released = Clock::now();
  std::map<std::string, int> failures;
  for (Connection& c : conns) {
    // Replies are read in the order the connections were opened, so drain_s ends after the last of
    // them has been read.
    auto reply = c.ReadReply();
    if (reply && reply->status == 200 && reply->body == "released\n") {
      ++h.answered;
    } else if (reply) {
      // Failures are counted by status plus the first line of the body, or by the error message
      // when no reply came.
      ++failures[fmt::format("{} {}", reply->status,
                             reply->body.substr(0, reply->body.find('\n')))];
    } else {
      ++failures[reply.error().Message()];
    }
  }
  h.drain_s = std::chrono::duration<double>(Clock::now() - released).count();
  for (const auto& [what, n] : failures)
    h.failures += fmt::format("{}{}× {}", h.failures.empty() ? "" : "; ", n, what);
  return h;
}

}  // namespace vonra::bench
