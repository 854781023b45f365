#include "agent/inbound.h"

#include <atomic>
#include <utility>

#include "agent/http_proxy.h"
#include "agent/ssh_bridge.h"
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

InboundHandlers AgentHandlers(std::shared_ptr<Signal> restart_request) {
  return {
      .http_request = [](const std::shared_ptr<transport::Stream>& s,
                         std::string_view payload) { handleHTTPRequest(s, payload); },
      .batch_command =
          [restart_request = std::move(restart_request)](
              const std::shared_ptr<transport::Stream>& s, std::string_view payload) {
            batch::HandleBatchCommand(s, payload, restart_request.get());
          },
      .ssh_request = [](const std::shared_ptr<transport::Stream>& s,
                        std::string_view) { handleSSHRequest(s); },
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

Error acceptInbound(transport::DeviceConn& conn, const InboundHandlers& handlers, int max_streams) {
  // Streams whose tasks are still running; shared with those tasks, which
  // may outlive this loop.
  auto in_service = std::make_shared<std::atomic<int>>(0);
  std::uint64_t refused = 0;  // reset since the bound was last reached
  // The connection's stream tasks; those waiting for work end with the loop.
  TaskPool tasks(kIdleStreamTasks, kStreamTaskIdle);
  for (;;) {
    auto accepted = conn.AcceptStream(Context::Background());
    if (!accepted) return Wrap("accept inbound", accepted.error());
    std::shared_ptr<transport::Stream> stream = std::move(*accepted);

    if (in_service->load() >= max_streams) {
      // Nothing is started for it: the relay sees the stream reset at once.
      stream->Reset();
      if (refused++ == 0) {
        Logf("[agent] {} inbound streams in service \u2014 resetting new ones until one ends",
             max_streams);
      }
      continue;
    }
    if (refused > 0) {
      Logf("[agent] {} inbound stream(s) were reset while at the limit", refused);
      refused = 0;
    }

    // Not joined: a long download or an open SSH session holds only its own
    // task, and ends with its stream.
    in_service->fetch_add(1);
    auto started = tasks.Run([stream, handlers, in_service] {
      handleInboundStream(stream, handlers);
      in_service->fetch_sub(1);
    });
    if (!started) {
      in_service->fetch_sub(1);
      Logf("[agent] inbound stream: {}", started.error().Message());
      stream->Reset();
    }
  }
}

}  // namespace vonra::agent
