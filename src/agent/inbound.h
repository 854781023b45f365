// Serving what the relay opens towards the agent: one task per inbound
// stream, dispatched by the type of its first frame to the handler of that
// type (a proxied HTTP request, a batch command, an SSH connection).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/signal.h"
#include "services/scanner.h"
#include "transport/device_conn.h"

namespace vonra::agent {

// A handler runs on the stream's own task; it may read, write and close the
// stream, and reports its failures itself. The stream is closed after it
// returns.
using InboundHandler =
    std::function<void(const std::shared_ptr<transport::Stream>& stream, std::string_view payload)>;

// The types the relay may open, and who serves them; compared byte for byte.
struct InboundHandlers {
  InboundHandler http_request;
  InboundHandler batch_command;
  InboundHandler ssh_request;
};

// The agent's handlers for one connection: the HTTP proxy, batch commands
// (a "service-scan" scans with `scan`) and the SSH bridge to `ssh_address`
// (empty: localhost:22). An "agent-restart" command fires `restart_request`
// once its reply is out, asking the connection's owner to start afresh.
InboundHandlers AgentHandlers(std::shared_ptr<Signal> restart_request, services::ScanOptions scan,
                              std::string ssh_address);

// Streams served at once on one connection. Over QUIC the relay gets stream
// credit for 100 at a time; yamux has no such credit, and a relay could open
// any number, each holding a task (and an SSH bridge three). The bound sits a
// little above QUIC's credit, so that a relay keeping within those 100 never
// meets it, even while finished tasks are still winding down.
inline constexpr int kMaxInboundStreams = 128;

// Accepts streams until the connection fails, each served on a task of its
// own, and returns "accept inbound: …". The task that accepts a stream
// serves it, handing the accepting on to another first (a waiting one of
// the connection's, or a new one), so a request reaches its handler without
// a switch of threads. While `max_streams` streams are in service, a new
// stream is reset at once and nothing is started for it; a task the system
// refuses to start fails only its stream. Tasks already serving go on until
// their streams end.
[[nodiscard]] Error acceptInbound(transport::DeviceConn& conn, const InboundHandlers& handlers,
                                  int max_streams = kMaxInboundStreams);

// Reads the first frame of `stream` and hands the stream to the handler of
// its type; closes the stream on every path.
void handleInboundStream(const std::shared_ptr<transport::Stream>& stream,
                         const InboundHandlers& handlers);

}  // namespace vonra::agent
