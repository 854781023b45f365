// A small HTTP/1 server's listening side: a socket on "host:port" (port 0
// picks a free one; "[::1]:port" listens on IPv6 only), an accept loop on a
// task of its own and one task per connection, and a Stop that ends them
// all. What a connection is served with is the handler's affair.
//
// Its clients are not trusted to be well-behaved: it serves a bounded number
// of connections at once, lets go of clients that are slow to send a head
// or sit idle (the time-outs of ServerOptions, applied by Conn), and keeps
// accepting through a shortage of descriptors or memory.
//
//   auto server = http1::Server::Start({.address = "127.0.0.1:0"},
//                                      [](http1::Conn& c) { ... });
//   if (!server) return Fail(server.error());
//   (*server)->Port();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http1/conn.h"

namespace vonra::http1 {

struct ServerOptions {
  std::string address = "127.0.0.1:0";
  int backlog = 128;
  // Small answers leave at once instead of waiting for more to send.
  bool nodelay = true;
  // Makes the Conn for an accepted socket (a TLS one, say); plain by default.
  std::function<std::unique_ptr<Conn>(int fd)> make_conn = nullptr;
  // Connections served at once; further ones wait in the listen queue.
  int max_connections = 256;
  // A request head must arrive whole within this (the first one from the
  // connection's start, a later one from its first byte).
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // A connection on which nothing moves for this long is let go: between
  // requests, and while a handler reads from or writes to the client.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Where the server's own lines go ("accept: Too many open files …");
  // the process log by default.
  std::function<void(std::string_view line)> log = nullptr;
};

class Server {
 public:
  using Handler = std::function<void(Conn&)>;

  // Listens and starts accepting; each connection runs `handler` on a task
  // of its own and is closed when the handler returns. Fails when the
  // address cannot be listened on ("listen on 127.0.0.1:11434: Address
  // already in use").
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                             Handler handler);
  // Stops, as Stop does.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string Address() const;
  // Whether Stop has begun: handlers that hold a connection open poll it.
  bool Stopping() const;
  // Stops accepting, aborts every open connection and waits until every
  // handler has returned. A second call does nothing.
  void Stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vonra::http1
