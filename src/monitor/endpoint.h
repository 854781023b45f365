// The agent's local status endpoint: what it is doing, for its own user
// only. A Unix socket in the user's runtime folder on Linux
// ($XDG_RUNTIME_DIR/vonraio/status.sock; without a usable one,
// /tmp/vonraio-<uid>/status.sock, a folder made owner-only and checked to
// be ours and no link), whose peer's uid is checked on every connection; a
// named pipe that only this user may open and no other machine may reach on
// Windows. It speaks a minimal HTTP/1.1 — one GET per connection, answered
// whole and closed — so `curl --unix-socket` reads it too:
//   GET /status   the status document as JSON (docs/STATUS.md)
//   GET /metrics  the same in Prometheus' text format
// An opt-in TCP listener on loopback serves /metrics alone, for scrapers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::monitor {

// What one request gets.
struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Answers a request for `target` (the path, e.g. "/status").
using Handler = std::function<Answer(std::string_view target)>;

// The answers of this process: /status and /metrics from its status record,
// counters and figures.
Answer ProcessAnswer(std::string_view target);

// Where this user's agent listens: the socket's path, or the pipe's name.
// `create`: make its folder (the agent); otherwise only check it (a client).
[[nodiscard]] Result<std::string> EndpointAddress(bool create);

// A running endpoint; stops serving when destroyed.
class Server {
 public:
  virtual ~Server() = default;
};

// Serves `handler` at `address` for this user alone. A socket file left by
// an agent that crashed is replaced: the caller holds the one-agent lock,
// so no live agent listens there.
[[nodiscard]] Result<std::unique_ptr<Server>> ServeLocal(const std::string& address,
                                                         Handler handler);

// Serves `handler`'s /metrics (only) on a loopback TCP address
// ("127.0.0.1:9464", "[::1]:9464"); refuses any other host, since off
// loopback any machine could read it. Any local user can: other paths get
// 404.
[[nodiscard]] Result<std::unique_ptr<Server>> ServeMetricsTCP(std::string_view host_port,
                                                              Handler handler);

// Nothing answers at the endpoint address.
inline const ErrorKind kNoAgent{"no agent is running"};

// GETs `target` from the agent at `address`: the body of its 200 answer.
// kNoAgent when nothing listens there.
[[nodiscard]] Result<std::string> Fetch(const std::string& address, std::string_view target);

}  // namespace vonra::monitor
