#include "agent/inbound.h"

#include <thread>

#include "agent/http_proxy.h"
#include "agent/ssh_bridge.h"
#include "base/log.h"
#include "batch/handler.h"
#include "relay/messages.h"

namespace vonra::agent {
InboundHandlers AgentHandlers(std::shared_ptr<Signal> restart_request) {
  return {
      .http_request = [](const std::shared_ptr<transport::Stream>& s,
                         std::string_view payload) { handleHTTPRequest(s, payload); },
      .batch_command =
          [restart_request](const std::shared_ptr<transport::Stream>& s, std::string_view payload) {
            batch::HandleBatchCommand(s, payload, restart_request.get());
          },
      .ssh_request = [](const std::shared_ptr<transport::Stream>& s,
                        std::string_view) { handleSSHRequest(s); },
  };
}

void handleInboundStream(const std::shared_ptr<transport::Stream>& stream,
                         const InboundHandlers& handlers) {
  relay::Envelope env;
  if (auto r = relay::ReadMsg(*stream, env); !r) {
    Logf("[agent] inbound read: {}", r.error().Message());
  } else if (env.Type == relay::kTypeHTTPRequest) {
    handlers.http_request(stream, env.Payload);
  } else if (env.Type == relay::kTypeBatchCommand) {
    handlers.batch_command(stream, env.Payload);
  } else if (env.Type == relay::kTypeSSHRequest) {
    handlers.ssh_request(stream, {});  // the payload is not looked at
  } else {
    Logf("[agent] unknown inbound type: {}", env.Type);
  }
  (void)stream->Close();  // after a handler's own close this does nothing
}

Error acceptInbound(transport::DeviceConn& conn, const InboundHandlers& handlers) {
  for (;;) {
    auto stream = conn.AcceptStream(Context::Background());
    if (!stream) return Wrap("accept inbound", stream.error());
    // Not joined: a long download or an open SSH session holds only its own
    // task, and ends with its stream.
    std::thread([stream = *stream, handlers] { handleInboundStream(stream, handlers); }).detach();
  }
}

}  // namespace vonra::agent
