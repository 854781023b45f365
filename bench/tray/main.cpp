// What the tray costs: the agent online and idle at the devstack's relay,
// run as `vonra up`, as vonrad with no session bus (no icon), and as vonrad
// with its icon shown by a tray host on a session bus of its own (a private
// dbus-daemon and a StatusNotifierWatcher served here). For each: resident
// memory, its peak, threads, and the CPU used over an idle minute's part.
//
//   build/release/bench/tray/bench_tray [--idle-seconds N]
#include <fmt/format.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "child.h"
#include "interrupt.h"
#include "stack.h"

namespace vonra::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tray host's watcher: accepts every item, as a panel does.
class Watcher {
 public:
  // Connects a new bus to `address` as a client of a bus daemon, so sd_bus_start sends the Hello
  // that gives it a unique name, then exports the watcher object and takes its well-known name.
  // The first step that fails leaves its errno text in error_ and starts no thread, which is what
  // Ok() reports. The atomic and thread members make Watcher neither copyable nor movable, so the
  // `this` handed to sd-bus and to the thread stays valid.
  explicit Watcher(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", kVtable, this);
    }
    // Flags 0: the call fails rather than queueing if another connection already owns the name.
    if (r >= 0) r = sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0);
    if (r < 0) {
      error_ = std::strerror(-r);
      return;
    }
    // sd_bus_process handles one message per call and returns more than 0 while it did work, so
    // the inner loop drains the queue. sd_bus_wait then sleeps up to 100 ms (its timeout is in
    // microseconds), which bounds how long the destructor's join waits once stop_ is set.
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 100'000);
      }
    });
  }
  // The thread uses bus_ until it exits, so it is joined before the bus is flushed and freed.
  ~Watcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return thread_.joinable(); }
  const std::string& Error() const { return error_; }
  int Registered() const { return registered_; }

 private:
  // Counts each registration without reading the item name, and sends an empty reply so the
  // caller's RegisterStatusNotifierItem call succeeds.
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
    ++static_cast<Watcher*>(userdata)->registered_;
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &Watcher::onRegister, 0),
      SD_BUS_VTABLE_END};
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> registered_{0};
  std::thread thread_;
  std::string error_;
};

struct Row {
  std::string name;
  Memory memory;
  double cpu_ms_per_minute = 0;
};

// Starts the devstack over QUIC with the agent run as `command`, and waits up to 10 s for `ready`.
// After a settling pause it samples the agent's CPU time on both sides of `idle`, then reads its
// memory. For example, 0.05 s of CPU over a 20 s span gives 0.05 × 1000 × 60 / 20 = 150 ms per
// minute.
Result<Row> measure(const fs::path& bin, const std::string& name, AgentCommand command,
                    std::chrono::seconds idle, const std::function<bool()>& ready) {
  auto stack = Stack::Start(bin, Transport::kQUIC, std::move(command));
  if (!stack) return Fail(Wrap(name, stack.error()));
  // The first two runs pass a predicate that is always true, so only the tray run can end up here.
  if (!Eventually(ready, 10s)) return Fail(Error(name + ": the tray host saw no icon"));
  // Settle: the service scan and the first heartbeats are over.
  std::this_thread::sleep_for(3s);
  auto before = CPUSeconds((*stack)->AgentPid());
  std::this_thread::sleep_for(idle);
  auto after = CPUSeconds((*stack)->AgentPid());
  auto memory = ReadMemory((*stack)->AgentPid());
  if (!before || !after || !memory) return Fail(Error(name + ": cannot read /proc"));
  return Row{name, *memory, (*after - *before) * 1000.0 * 60.0 / static_cast<double>(idle.count())};
}

// Any argument other than --idle-seconds followed by a value prints the usage and returns 2.
int run(int argc, char** argv) {
  std::chrono::seconds idle = 20s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--idle-seconds" && i + 1 < argc) {
      idle = std::chrono::seconds(std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: bench_tray [--idle-seconds N]\n");
      return 2;
    }
  }
  const fs::path bin = VONRA_BENCH_BIN_DIR;

  // A session bus of our own with a tray host's watcher on it.
  std::string pattern = (fs::temp_directory_path() / "vonra-bench-tray-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so `pattern` then names the created folder.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  RemoveOnInterrupt(dir);
  // The bus listens on a socket inside the folder and lets every connection send, receive and own
  // any name, so the watcher can claim its well-known name.
  std::ofstream(dir / "bus.conf")
      << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
         "send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
         "</busconfig>\n";
  auto daemon =
      Child::Start("/usr/bin/dbus-daemon",
                   {"--config-file=" + (dir / "bus.conf").string(), "--nofork"}, {}, dir / "dbus");
  const std::string address = "unix:path=" + (dir / "bus").string();
  // The socket file appearing counts as the daemon being up; the wait gives up after 10 s.
  if (!daemon || !Eventually([&] { return fs::exists(dir / "bus"); }, 10s)) {
    fmt::print(stderr, "bench_tray: cannot start dbus-daemon\n");
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  Watcher watcher(address);
  if (!watcher.Ok()) {
    fmt::print(stderr, "bench_tray: cannot serve a watcher on {}: {}\n{}\n", address,
               watcher.Error(), daemon->Errors());
    return 1;
  }

  std::vector<Row> rows;
  int status = 0;
  // A failed measurement is printed and sets the exit status to 1, but the remaining runs still go
  // ahead.
  auto add = [&](Result<Row> row) {
    if (row) {
      rows.push_back(*row);
    } else {
      fmt::print(stderr, "bench_tray: {}\n", row.error().Message());
      status = 1;
    }
  };
  // Both variables get no value for the first two runs, so neither program is pointed at this bus.
  const EnvChanges no_bus = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                             {"INVOCATION_ID", std::nullopt}};
  add(measure(bin, "vonra up", {"vonra", {"up"}, no_bus}, idle, [] { return true; }));
  add(measure(bin, "vonrad, no session bus", {"vonrad", {"--log-file", "{log}"}, no_bus}, idle,
              [] { return true; }));
  // Snapshot of the registration count, so the ready check passes only on a registration made
  // during the tray run.
  const int before = watcher.Registered();
  add(measure(bin, "vonrad, icon in a tray host",
              {"vonrad", {"--log-file", "{log}"}, {{"DBUS_SESSION_BUS_ADDRESS", address}}}, idle,
              [&] { return watcher.Registered() > before; }));

  fmt::print("idle at the relay over QUIC, {} s measured\n\n", idle.count());
  fmt::print("{:<30} {:>10} {:>10} {:>8} {:>14}\n", "program", "RSS KiB", "peak KiB", "threads",
             "CPU ms/minute");
  for (const Row& r : rows) {
    fmt::print("{:<30} {:>10} {:>10} {:>8} {:>14.1f}\n", r.name, r.memory.rss_kib,
               r.memory.peak_kib, r.memory.threads, r.cpu_ms_per_minute);
  }
  daemon->Kill();
  std::error_code ec;
  // Passing an error_code means a failed removal does not throw, so the interrupt entry is still
  // dropped and the status returned.
  fs::remove_all(dir, ec);
  ForgetOnInterrupt(dir);
  return status;
}

}  // namespace
}  // namespace vonra::bench

int main(int argc, char** argv) {
  return vonra::bench::run(argc, argv);
}
