#include "agent/inbound.h"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/http_proxy.h"
#include "agent/ssh_bridge.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "batch/handler.h"
#include "monitor/counters.h"
#include "wire/messages.h"

namespace vonra::agent {
namespace {

// Tasks kept waiting for the next inbound stream after theirs ended: most
// requests are short, and a waiting task spares each the start of a thread.
constexpr std::size_t kIdleStreamTasks = 16;
constexpr auto kStreamTaskIdle = std::chrono::seconds(30);

}  // namespace

InboundHandlers AgentHandlers(std::shared_ptr<Signal> restart_request, services::ScanOptions scan,
                              std::string ssh_address) {
  // Each stream is counted by its type, and its bytes each way, for the
  // status endpoint.
  monitor::Counters& counters = monitor::ProcessCounters();
  return {
      .http_request =
          [&counters](const std::shared_ptr<transport::Stream>& s, std::string_view payload) {
            counters.StreamServed(monitor::StreamType::kHTTPRequest);
            handleHTTPRequest(monitor::Counted(s, counters.bytes), payload);
          },
      .batch_command =
          [&counters, restart_request = std::move(restart_request), scan = std::move(scan)](
              const std::shared_ptr<transport::Stream>& s, std::string_view payload) {
            counters.StreamServed(monitor::StreamType::kBatchCommand);
            batch::HandleBatchCommand(monitor::Counted(s, counters.bytes), payload, scan,
                                      restart_request.get());
          },
      .ssh_request =
          [&counters, ssh_address = std::move(ssh_address)](
              const std::shared_ptr<transport::Stream>& s, std::string_view) {
            counters.StreamServed(monitor::StreamType::kSSHRequest);
            handleSSHRequest(monitor::Counted(s, counters.bytes), ssh_address);
          },
  };
}

void handleInboundStream(const std::shared_ptr<transport::Stream>& stream,
                         const InboundHandlers& handlers) {
  wire::Envelope env;
  if (auto r = wire::ReadMsg(*stream, env); !r) {
    Logf("[agent] inbound read: {}", r.error().Message());
    (void)stream->Close();
    return;
  }
  dispatchInbound(stream, env, handlers);
}

void dispatchInbound(const std::shared_ptr<transport::Stream>& stream, const wire::Envelope& env,
                     const InboundHandlers& handlers) {
  if (env.Type == wire::kTypeHTTPRequest) {
    handlers.http_request(stream, env.Payload);
  } else if (env.Type == wire::kTypeBatchCommand) {
    handlers.batch_command(stream, env.Payload);
  } else if (env.Type == wire::kTypeSSHRequest) {
    handlers.ssh_request(stream, {});  // the payload is not looked at
  } else {
    // Quoted: the relay chose these bytes, and they must not be able to
    // start a line of their own in the log.
    Logf("[agent] unknown inbound type: {}", Quote(env.Type));
    monitor::ProcessCounters().StreamServed(monitor::StreamType::kOther);
  }
  (void)stream->Close();  // after a handler's own close this does nothing
}

namespace {

struct Waiting {
  std::shared_ptr<transport::Stream> stream;
  wire::Envelope env;
};

// Streams of one kind: those in service and those waiting for a slot. A
// stream waits only while every slot is taken, so the queue is served in
// the order streams came.
struct Lane {
  Lane(std::string_view what_, int slots_, std::size_t queue_max_)
      : what(what_), slots(slots_), queue_max(queue_max_) {}
  const std::string_view what;  // for the log
  const int slots;
  const std::size_t queue_max;
  int in_service = 0;
  std::deque<Waiting> queue;
  bool queueing = false;      // since the queue last ran empty (logged once)
  std::uint64_t refused = 0;  // reset since the queue was last full
};

// What the tasks of one connection's accept loop share. Whichever task
// accepts a stream reads its first frame and serves it, and hands the
// accepting on to a waiting task first: the stream is served where it
// arrived, without a switch of threads on its way.
struct AcceptLoop {
  AcceptLoop(transport::DeviceConn& c, const InboundHandlers& h, const InboundLimits& l)
      : conn(c),
        handlers(h),
        limits(l),
        http("HTTP requests", l.http_streams, l.queued_http_streams),
        control("batch and SSH streams", l.control_streams, l.queued_control_streams) {}

  transport::DeviceConn& conn;  // outlives the loop: acceptInbound waits for its end
  const InboundHandlers handlers;
  const InboundLimits limits;
  std::mutex mu;
  Lane http;
  Lane control;
  int first_frame_reads = 0;     // tasks reading a first frame after handing accepting on
  std::size_t queued_bytes = 0;  // first frames of waiting streams
  Chan<Error> ended{1};          // the accept error that ends the loop
  TaskPool tasks{kIdleStreamTasks, kStreamTaskIdle};
};

enum class Admitted { kServe, kQueued, kRefused };

// Gives the stream a slot of its lane, a place in its queue (`w` is moved
// there), or nothing; the lines to log, written once the lock is released,
// go to `notes`.
Admitted admitLocked(AcceptLoop& loop, Lane& lane, Waiting& w, std::vector<std::string>& notes) {
  if (lane.in_service < lane.slots || lane.queue.size() < lane.queue_max) {
    if (lane.refused > 0) {
      notes.push_back(fmt::format("[agent] {} inbound stream(s) were reset while at the limit",
                                  std::exchange(lane.refused, 0)));
    }
  }
  if (lane.in_service < lane.slots) {
    ++lane.in_service;
    return Admitted::kServe;
  }
  const std::size_t size = w.env.Payload.size();
  if (lane.queue.size() < lane.queue_max && loop.queued_bytes + size <= loop.limits.queued_bytes) {
    if (!std::exchange(lane.queueing, true)) {
      notes.push_back(
          fmt::format("[agent] {} {} in service \u2014 queueing new ones", lane.slots, lane.what));
    }
    loop.queued_bytes += size;
    lane.queue.push_back(std::move(w));
    return Admitted::kQueued;
  }
  if (lane.refused++ == 0) {
    notes.push_back(
        fmt::format("[agent] {} {} waiting \u2014 resetting new ones until one is served",
                    lane.queue.size(), lane.what));
  }
  return Admitted::kRefused;
}

// Serves `w` and then the lane's waiting streams, one after the other,
// until none waits; then gives the slot back.
void serveLane(AcceptLoop& loop, Lane& lane, Waiting w) {
  for (;;) {
    dispatchInbound(w.stream, w.env, loop.handlers);
    w = {};
    std::lock_guard lock(loop.mu);
    if (lane.queue.empty()) {
      --lane.in_service;
      lane.queueing = false;
      return;
    }
    w = std::move(lane.queue.front());
    lane.queue.pop_front();
    loop.queued_bytes -= w.env.Payload.size();
  }
}

// Accepts until a stream is to be served here (then serves it and returns)
// or accepting fails (then ends the loop).
void acceptTurn(const std::shared_ptr<AcceptLoop>& loop) {
  for (;;) {
    auto accepted = loop->conn.AcceptStream(Context::Background());
    if (!accepted) {
      loop->ended.TrySend(Wrap("accept inbound", accepted.error()));
      return;
    }
    Waiting w{std::move(*accepted), {}};

    // Another task accepts from now on, while few first frames are being
    // read; past that, this task reads this one before it accepts again.
    bool handed = false;
    {
      std::lock_guard lock(loop->mu);
      if (loop->first_frame_reads < loop->limits.first_frame_reads) {
        ++loop->first_frame_reads;
        handed = true;
      }
    }
    if (handed) {
      if (auto started = loop->tasks.Run([loop] { acceptTurn(loop); }); !started) {
        {
          std::lock_guard lock(loop->mu);
          --loop->first_frame_reads;
        }
        Logf("[agent] inbound stream: {}", started.error().Message());
        w.stream->Reset();
        continue;
      }
    }
    auto read = wire::ReadMsg(*w.stream, w.env);
    if (handed) {
      std::lock_guard lock(loop->mu);
      --loop->first_frame_reads;
    }
    Lane* lane = nullptr;
    if (!read) {
      Logf("[agent] inbound read: {}", read.error().Message());
      (void)w.stream->Close();
    } else if (w.env.Type == wire::kTypeHTTPRequest) {
      lane = &loop->http;
    } else if (w.env.Type == wire::kTypeBatchCommand || w.env.Type == wire::kTypeSSHRequest) {
      if (w.env.Type == wire::kTypeSSHRequest) w.env.Payload.clear();  // not looked at
      lane = &loop->control;
    } else {
      dispatchInbound(w.stream, w.env, loop->handlers);  // logs the unknown type, closes
    }
    if (lane == nullptr) {
      if (handed) return;
      continue;
    }

    std::vector<std::string> notes;
    Admitted admitted;
    {
      std::lock_guard lock(loop->mu);
      admitted = admitLocked(*loop, *lane, w, notes);
    }
    for (const std::string& line : notes)
      Logf("{}", line);
    if (admitted == Admitted::kRefused) w.stream->Reset();  // nothing is started for it
    if (admitted != Admitted::kServe) {
      if (handed) return;
      continue;
    }
    if (!handed) {
      if (auto started = loop->tasks.Run([loop] { acceptTurn(loop); }); !started) {
        Logf("[agent] inbound stream: {}", started.error().Message());
        w.stream->Reset();
        // Its slot goes back; nothing waits for it while one was free.
        std::lock_guard lock(loop->mu);
        --lane->in_service;
        continue;
      }
    }
    // Not joined: a long download or an open SSH session holds only its
    // own task, and ends with its stream.
    serveLane(*loop, *lane, std::move(w));
    return;
  }
}

}  // namespace

Error acceptInbound(transport::DeviceConn& conn, const InboundHandlers& handlers,
                    const InboundLimits& limits) {
  // Shared with the loop's tasks, which may outlive this call (a stream
  // still being served when accepting has failed).
  auto loop = std::make_shared<AcceptLoop>(conn, handlers, limits);
  // The loop runs on the connection's stream tasks; its end comes back
  // here. Without a task for it, this one accepts (and then serves no
  // stream, having no task to hand accepting to).
  if (auto started = loop->tasks.Run([loop] { acceptTurn(loop); }); !started) acceptTurn(loop);
  return *loop->ended.Recv();
}

}  // namespace vonra::agent
