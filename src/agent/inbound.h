// Serving what the relay opens towards the agent: one task per inbound
// stream, dispatched by the type of its first frame to the handler of that
// type (a proxied HTTP request, a batch command, an SSH connection).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/signal.h"
#include "services/scanner.h"
#include "transport/device_conn.h"
#include "wire/messages.h"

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

// How many inbound streams one connection serves at once, and how many
// wait. The relay may open any number (yamux has no stream credit; QUIC's
// 100 is the relay's), each of which would otherwise hold a task (and an
// SSH bridge three); the bounds keep a flood from starting threads without
// end, while ordinary load is queued rather than refused.
struct InboundLimits {
  // Proxied HTTP requests in service. Further ones wait, in the order they
  // came, and start as requests end: a model server working through a
  // queue of its own is not made to refuse the next.
  int http_streams = 128;
  // HTTP requests waiting; beyond this a new one is reset. A waiting
  // stream holds no task, only its first frame and what the transport
  // buffers for it (at most its window).
  std::size_t queued_http_streams = 512;
  // Batch commands and SSH sessions: a lane of their own that HTTP never
  // takes, so they are served while every HTTP slot is busy. Beyond it
  // they wait in a queue of their own.
  int control_streams = 32;
  std::size_t queued_control_streams = 256;
  // Bytes of first frames (up to 1 MiB each) all waiting streams hold.
  std::size_t queued_bytes = 64u << 20;
  // Streams whose first frame is read at once, each on a task. Past this,
  // the accepting task reads the next first frame itself before it accepts
  // more: a relay that opens streams and writes nothing on them holds this
  // many tasks, not one per stream.
  int first_frame_reads = 32;
};

// Accepts streams until the connection fails, and returns "accept inbound:
// …". The task that accepts a stream reads its first frame and serves it,
// handing the accepting on to another first (a waiting one of the
// connection's, or a new one), so a request reaches its handler without a
// switch of threads. A stream whose lane is full waits without a task; the
// task that ends a stream of that lane serves the next waiting one. Past a
// lane's queue, a new stream is reset; a task the system refuses to start
// fails only its stream. Tasks already serving go on until their streams
// end.
[[nodiscard]] Error acceptInbound(transport::DeviceConn& conn, const InboundHandlers& handlers,
                                  const InboundLimits& limits = {});

// Reads the first frame of `stream` and hands the stream to the handler of
// its type; closes the stream on every path.
void handleInboundStream(const std::shared_ptr<transport::Stream>& stream,
                         const InboundHandlers& handlers);
// The same once the first frame has been read.
void dispatchInbound(const std::shared_ptr<transport::Stream>& stream, const wire::Envelope& env,
                     const InboundHandlers& handlers);

}  // namespace vonra::agent
