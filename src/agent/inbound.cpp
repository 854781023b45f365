#include "agent/inbound.h"

#include <atomic>
#include <memory>
#include <utility>

#include "agent/http_proxy.h"
#include "agent/ssh_bridge.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "batch/handler.h"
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
  return {
      .http_request = [](const std::shared_ptr<transport::Stream>& s,
                         std::string_view payload) { handleHTTPRequest(s, payload); },
      .batch_command =
          [restart_request = std::move(restart_request), scan = std::move(scan)](
              const std::shared_ptr<transport::Stream>& s, std::string_view payload) {
            batch::HandleBatchCommand(s, payload, scan, restart_request.get());
          },
      .ssh_request = [ssh_address = std::move(ssh_address)](
                         const std::shared_ptr<transport::Stream>& s,
                         std::string_view) { handleSSHRequest(s, ssh_address); },
  };
}

void handleInboundStream(const std::shared_ptr<transport::Stream>& stream,
                         const InboundHandlers& handlers) {
  wire::Envelope env;
  if (auto r = wire::ReadMsg(*stream, env); !r) {
    Logf("[agent] inbound read: {}", r.error().Message());
  } else if (env.Type == wire::kTypeHTTPRequest) {
    handlers.http_request(stream, env.Payload);
  } else if (env.Type == wire::kTypeBatchCommand) {
    handlers.batch_command(stream, env.Payload);
  } else if (env.Type == wire::kTypeSSHRequest) {
    handlers.ssh_request(stream, {});  // the payload is not looked at
  } else {
    // Quoted: the relay chose these bytes, and they must not be able to
    // start a line of their own in the log.
    Logf("[agent] unknown inbound type: {}", Quote(env.Type));
  }
  (void)stream->Close();  // after a handler's own close this does nothing
}

namespace {

// What the tasks of one connection's accept loop share. Whichever task
// accepts a stream serves it, and hands the accepting on to a waiting task
// first: the stream is served where it arrived, without a switch of
// threads on its way.
struct AcceptLoop {
  AcceptLoop(transport::DeviceConn& c, const InboundHandlers& h, int max)
      : conn(c), handlers(h), max_streams(max) {}

  transport::DeviceConn& conn;  // outlives the loop: acceptInbound waits for its end
  const InboundHandlers handlers;
  const int max_streams;
  std::atomic<int> in_service{0};  // streams whose handlers are running
  std::uint64_t refused = 0;       // reset since the bound was last reached (accepting task)
  Chan<Error> ended{1};            // the accept error that ends the loop
  TaskPool tasks{kIdleStreamTasks, kStreamTaskIdle};
};

// Accepts until a stream is to be served here (then serves it and returns)
// or accepting fails (then ends the loop).
void acceptTurn(const std::shared_ptr<AcceptLoop>& loop) {
  for (;;) {
    auto accepted = loop->conn.AcceptStream(Context::Background());
    if (!accepted) {
      loop->ended.TrySend(Wrap("accept inbound", accepted.error()));
      return;
    }
    std::shared_ptr<transport::Stream> stream = std::move(*accepted);

    if (loop->in_service.load() >= loop->max_streams) {
      // Nothing is started for it: the relay sees the stream reset at once.
      stream->Reset();
      if (loop->refused++ == 0) {
        Logf("[agent] {} inbound streams in service \u2014 resetting new ones until one ends",
             loop->max_streams);
      }
      continue;
    }
    if (loop->refused > 0) {
      Logf("[agent] {} inbound stream(s) were reset while at the limit", loop->refused);
      loop->refused = 0;
    }

    // Another task accepts from now on, and this one serves the stream. Not
    // joined: a long download or an open SSH session holds only its own
    // task, and ends with its stream.
    loop->in_service.fetch_add(1);
    auto started = loop->tasks.Run([loop] { acceptTurn(loop); });
    if (!started) {
      loop->in_service.fetch_sub(1);
      Logf("[agent] inbound stream: {}", started.error().Message());
      stream->Reset();
      continue;
    }
    handleInboundStream(stream, loop->handlers);
    loop->in_service.fetch_sub(1);
    return;
  }
}

}  // namespace

Error acceptInbound(transport::DeviceConn& conn, const InboundHandlers& handlers, int max_streams) {
  // Shared with the loop's tasks, which may outlive this call (a stream
  // still being served when accepting has failed).
  auto loop = std::make_shared<AcceptLoop>(conn, handlers, max_streams);
  // The loop runs on the connection's stream tasks; its end comes back
  // here. Without a task for it, this one accepts (and then serves no
  // stream, having no task to hand accepting to).
  if (auto started = loop->tasks.Run([loop] { acceptTurn(loop); }); !started) acceptTurn(loop);
  return *loop->ended.Recv();
}

}  // namespace vonra::agent
