#include "agent/inbound.h"

#include <thread>

#include "base/log.h"
#include "relay/messages.h"

namespace vonra::agent {
namespace {

// Serving these types arrives with the HTTP proxy, batch commands and the
// SSH bridge; until then the relay sees the stream end without a reply.
InboundHandler notYetServed(std::string_view type) {
  return [type](const std::shared_ptr<transport::Stream>&, std::string_view) {
    Logf("[agent] {} is not served by this build yet", type);
  };
}

}  // namespace

const InboundHandlers& DefaultInboundHandlers() {
  static const InboundHandlers handlers{
      .http_request = notYetServed(relay::kTypeHTTPRequest),
      .batch_command = notYetServed(relay::kTypeBatchCommand),
      .ssh_request = notYetServed(relay::kTypeSSHRequest),
  };
  return handlers;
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
